#pragma once

#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Result.h"
#include "identity/RedisAddress.h"
#include "identity/RedisReply.h"

struct redisContext;

namespace velmo::identity {

// One blocking hiredis connection, used by one thread of RedisClient: made on
// demand (AUTH and SELECT included), dropped when it fails, and made again no
// sooner than a backoff after a failed attempt (100 ms, doubling to 1 s, on
// the clock's time). Connect timeout 500 ms, command timeout 1 s. Every
// failure is an error of kind Unavailable whose text never holds the password.
class RedisConnection {
 public:
  RedisConnection(const RedisAddress& addr, Clock& clock) : addr_(addr), clock_(clock) {}
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // The command's reply. A connection that turns out to be closed (redis
  // restarted since) is made anew and the command sent once more; one that
  // timed out is not: a hanging redis would only hang again.
  Result<RedisReply> Run(const std::vector<std::string>& args);

  [[nodiscard]] bool Connected() const { return ctx_ != nullptr; }

 private:
  Result<RedisReply> once(const std::vector<std::string>& args);
  Error connect();
  Error tryConnect();
  void drop();

  const RedisAddress& addr_;
  Clock& clock_;
  redisContext* ctx_ = nullptr;
  bool timedOut_ = false;  // the last failed command ran into its timeout
  MonoTime retryAt_{};
  Duration backoff_ = std::chrono::milliseconds(100);
};

}  // namespace velmo::identity
