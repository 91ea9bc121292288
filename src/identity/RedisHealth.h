#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "base/Clock.h"
#include "base/Error.h"

namespace velmo::identity {

// What the connections of one RedisClient know together about their redis:
// whether it answers, and when a connection may next try to reach it. One
// state for the store, not one per connection, so that an outage is one line
// for the loss and one for the recovery however the commands fall on the
// connections.
//
// Down on the first command that fails without a reply (unreachable, timed
// out, connection lost, password refused); up again only on a command's
// reply. An error reply (out of memory, still loading) changes nothing: redis
// is there but does not serve.
//
// Reconnects are shared too. After a failed attempt the next one waits a
// backoff (100 ms, doubling to 1 s, on the clock's time), whichever
// connection makes it; while redis is down only one connection tries at a
// time, the others fail at once. A connection that gets through ends the
// backoff for all, so the others connect at their next command instead of
// waiting out a backoff of their own.
//
// Reports can arrive out of order (one connection's answer is reported just
// after another's failure that came later): each command takes a ticket when
// it starts, and a report older than the one that last changed the state is
// stale and ignored.
class RedisHealth {
 public:
  // name: the store's address as log lines show it (without the password).
  RedisHealth(std::string name, Clock& clock) : name_(std::move(name)), clock_(clock) {}

  // The ticket of a command about to run.
  std::uint64_t Begin();
  // Whether a connection may try to connect now; each true is followed by one
  // ConnectEnded.
  bool MayConnect();
  void ConnectEnded(bool ok);
  // The command of ticket got its reply. Logs the recovery when redis was down.
  void Answered(std::uint64_t ticket);
  // The command of ticket tried redis and failed without a reply. Logs the
  // loss, with err as its cause, when redis was not down already.
  void Failed(std::uint64_t ticket, const Error& err);

 private:
  enum class State { Unknown, Up, Down };
  static constexpr Duration kFirstBackoff = std::chrono::milliseconds(100);
  static constexpr Duration kMaxBackoff = std::chrono::seconds(1);

  const std::string name_;
  Clock& clock_;
  std::mutex mu_;
  State state_ = State::Unknown;
  std::uint64_t tickets_ = 0;  // tickets handed out
  std::uint64_t changedBy_ = 0;  // the ticket whose report last changed state_
  int connecting_ = 0;  // attempts under way
  MonoTime retryAt_{};  // no attempt before, after a failed one
  Duration backoff_ = kFirstBackoff;  // the wait after the next failed attempt
};

}  // namespace velmo::identity
