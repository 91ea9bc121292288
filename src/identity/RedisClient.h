#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Result.h"
#include "identity/RedisAddress.h"
#include "identity/RedisHealth.h"
#include "identity/RedisReply.h"
#include "net/Asio.h"
#include "net/runtime/SharedOutcome.h"

namespace velmo::identity {

// A few blocking hiredis connections, each on a thread of its own, fed from
// one queue. A coroutine hands a command over and waits without holding its
// I/O thread; the connection thread posts the answer back to its executor.
// (Blocking connections on their own threads rather than hiredis's
// asynchronous API: no event-loop adapter to keep in step with the I/O
// threads, timeouts and reconnects are plain code, and a command is one
// round trip of well under a millisecond next to the gateway.)
//
// Failures are values of kind Unavailable: redis unreachable, a timeout, or
// an error reply. A connection that fails is dropped and made again by a
// later command. The connections share one health (RedisHealth): one up or
// down for the store, logged once at the loss and once at the recovery, and
// one backoff between attempts (100 ms, doubling up to 1 s, on the clock's
// time), so a redis that is down costs each request one immediate failure
// and no wait; when redis is back, the first attempt after the backoff
// connects again, without a restart, and the other connections follow at
// their next command. A command whose connection
// turns out to be broken (redis restarted since) is sent once more on a new
// one: the store's commands (GET, SET, DEL) are safe to repeat. A redis that
// hangs costs at most a command's timeout (1 s) per connection, and a command
// that waited in the queue for longer than that fails unsent, so a request
// never waits much beyond two seconds.
//
// The password is sent with AUTH and appears in no error and no log line.
class RedisClient {
 public:
  RedisClient(RedisAddress addr, Clock& clock, int connections = 2);
  ~RedisClient();  // fails what is still queued and joins the threads
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command (arguments sent as binary-safe strings).
  net::Task<Result<RedisReply>> Command(std::vector<std::string> args);
  // The same, blocking the calling thread: never on an I/O thread.
  Result<RedisReply> CommandBlocking(std::vector<std::string> args);

  [[nodiscard]] const RedisAddress& Address() const { return addr_; }

 private:
  using Outcome = net::SharedOutcome<Result<RedisReply>>;
  struct Job {
    std::vector<std::string> args;
    std::shared_ptr<Outcome> done;
    MonoTime queued;
  };
  std::shared_ptr<Outcome> submit(std::vector<std::string> args);
  void run();

  const RedisAddress addr_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  RedisHealth health_;  // shared by the connections: one up or down, one backoff
  std::vector<std::thread> threads_;
};

}  // namespace velmo::identity
