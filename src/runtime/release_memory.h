// Hands memory the allocator holds free back to the system. Decoding a large read (an informer's
// list) frees far more than it keeps; without this, those pages stay resident in the allocator's
// arenas for the life of the process.
#pragma once

namespace kl::runtime {

void ReleaseFreeMemory();

// One allocator arena for every thread, for a process whose threads mostly wait (controller mode,
// bounded by the client's rate limit): with an arena per thread, what the informers keep after their
// lists ends up spread over several heaps, each with its own partly used pages (about 3.5 MiB more
// resident at 10,000 Deployments). Call before starting threads.
void UseOneAllocatorArena();

}  // namespace kl::runtime
