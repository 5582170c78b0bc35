#include "runtime/release_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kl::runtime {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Every arena, down to the pages inside the heap, not only its top.
  malloc_trim(0);
#endif
}

}  // namespace kl::runtime
