#pragma once

#include <atomic>
#include <cstdint>

#include "base/Counter.h"

namespace velmo::net {

// What the servers of this process refuse or give up to stay within their
// limits, counted process-wide (every listener of the process together), so
// that an operator sees a limit being reached before clients report it.
// Bumped only at a limit, never per request.
class ServerStats {
 public:
  static ServerStats& Global();

  // Connections accepted and closed at once: too few open files left.
  Counter refusedDescriptors;
  // Connections closed at once: a connection cap reached with no idle one to close.
  Counter refusedCap;
  // Idle keep-alive connections closed to make room for a new one at a cap.
  Counter idleClosedForRoom;
  // Requests answered 431: a header too large, or the header budget used up.
  Counter headersRefused;
  // Connections open now (registered with a server's set).
  std::atomic<std::int64_t> open{0};
  // Bytes the partial headers of all connections hold now (budgeted servers only).
  std::atomic<std::int64_t> headerBytes{0};
};

}  // namespace velmo::net
