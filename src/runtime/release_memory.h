// Hands memory the allocator holds free back to the system. Decoding a large read (an informer's
// list) frees far more than it keeps; without this, those pages stay resident in the allocator's
// arenas for the life of the process.
#pragma once

namespace kl::runtime {

void ReleaseFreeMemory();

}  // namespace kl::runtime
