#include "runtime/release_memory.h"

#include <cstdlib>  // defines __GLIBC__ (through <features.h>) on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under a sanitizer the sanitizer's allocator serves every allocation and glibc's heap is never set
// up: malloc_trim would walk arenas that do not exist (and crashes when two threads race to
// initialise them), and there is nothing of glibc's to give back anyway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KL_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(KL_SANITIZER_ALLOCATOR)
#define KL_GLIBC_ALLOCATOR 1
#endif

namespace kl::runtime {

void ReleaseFreeMemory() {
#if defined(KL_GLIBC_ALLOCATOR)
  // Every arena, down to the pages inside the heap, not only its top.
  malloc_trim(0);
#endif
}

void UseOneAllocatorArena() {
#if defined(KL_GLIBC_ALLOCATOR)
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace kl::runtime
