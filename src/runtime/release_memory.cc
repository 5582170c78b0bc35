#include "runtime/release_memory.h"

#include <cstdlib>  // defines __GLIBC__ (through <features.h>) on glibc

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

void UseOneAllocatorArena() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace kl::runtime
