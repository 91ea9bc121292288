#pragma once

#include "net/Asio.h"
#include "net/runtime/BlockAllocator.h"

namespace velmo::net {

// The buffer a connection reads into. Its blocks come from the per-thread
// cache, so a connection that frees its buffer while idle and takes it again
// for the next request costs no trip through the allocator's bins.
using ReadBuffer = beast::basic_flat_buffer<BlockAllocator<char>>;

}  // namespace velmo::net
