#pragma once

#include <chrono>
#include <optional>

#include "net/Asio.h"
#include "net/runtime/DeadlineHeap.h"
#include "net/server/ServerConn.h"

namespace velmo::net {

// The read time limits of one I/O context's connections, on one timer. A
// timer per connection would keep a timer and a pending wait for every idle
// connection (some 170 bytes each); here a connection is 8 bytes in a heap.
// A deadline later than the one a connection is listed for leaves it listed:
// when the earlier one comes, the connection looks at its own deadline and
// lists itself again. So with constant time limits a connection that keeps
// reading touches the heap once per time limit, not once per read. Used on
// its context's thread only.
class ReadDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadDeadlines(asio::io_context& ctx);
  ReadDeadlines(const ReadDeadlines&) = delete;
  ReadDeadlines& operator=(const ReadDeadlines&) = delete;

  // Calls c.onReadDeadline() at deadline or a little after (or earlier, when
  // it was listed for earlier).
  void Set(ServerConn& c, Clock::time_point deadline) {
    const Clock::rep at = deadline.time_since_epoch().count();
    // Listed for this deadline or an earlier one already: the usual case of a
    // connection that keeps reading, kept inline.
    if (at >= c.deadlineAt_) return;
    list(c, at);
  }
  void Remove(ServerConn& c) { heap_.Remove(c); }
  // Stops for good: before the context goes, once nothing runs on it.
  void Stop();

 private:
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

  using Heap = DeadlineHeap<ServerConn, &ServerConn::deadlineSlot_, &ServerConn::deadlineAt_>;

  void list(ServerConn& c, Clock::rep at);
  void arm(Clock::rep at);
  void onTimer();

  Heap heap_;
  std::optional<Timer> timer_;
  Clock::rep armedAt_;  // where the pending wait ends; max: none pending
};

}  // namespace velmo::net
