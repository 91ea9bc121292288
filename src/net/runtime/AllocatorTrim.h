#pragma once

namespace velmo::net {

// Hands the memory the allocator keeps free back to the system: after a flood
// of large requests, whose buffers it would otherwise keep for good. Costs a
// walk of the free lists: for rare moments, not per request.
class AllocatorTrim {
 public:
  static void ReleaseFree() noexcept;
};

}  // namespace velmo::net
