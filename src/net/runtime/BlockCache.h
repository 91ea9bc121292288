#pragma once

#include <cstddef>

namespace velmo::net {

// Per-thread free lists of the large blocks that every request takes and gives
// back: read buffers of 4 to 64 KiB, whose sizes are powers of two. Above the
// allocator's own per-thread cache, each such malloc and free would otherwise
// walk its bins. Other sizes pass straight through. A block may be freed on
// another thread than the one that took it.
class BlockCache {
 public:
  static void* Allocate(std::size_t n);
  static void Deallocate(void* p, std::size_t n) noexcept;
  // Frees the calling thread's cached blocks but a few of each size: after a
  // flood has filled the lists, which no ordinary load would empty again.
  static void ReleaseCached() noexcept;
};

}  // namespace velmo::net
