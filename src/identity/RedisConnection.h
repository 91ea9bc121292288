#pragma once

#include <string>
#include <vector>

#include "base/Result.h"
#include "identity/RedisAddress.h"
#include "identity/RedisHealth.h"
#include "identity/RedisReply.h"

struct redisContext;

namespace velmo::identity {

// One blocking hiredis connection, used by one thread of RedisClient: made on
// demand (AUTH and SELECT included) when the health it shares with the
// client's other connections allows an attempt, dropped when it fails. Every
// command's outcome is reported to that health. Connect timeout 500 ms,
// command timeout 1 s. Every failure is an error of kind Unavailable whose
// text never holds the password.
class RedisConnection {
 public:
  RedisConnection(const RedisAddress& addr, RedisHealth& health) : addr_(addr), health_(health) {}
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // The command's reply. A connection that turns out to be closed (redis
  // restarted since) is made anew and the command sent once more; one that
  // timed out is not: a hanging redis would only hang again.
  Result<RedisReply> Run(const std::vector<std::string>& args);

 private:
  Result<RedisReply> once(const std::vector<std::string>& args);
  Error connect();
  Error tryConnect();
  void drop();

  const RedisAddress& addr_;
  RedisHealth& health_;
  redisContext* ctx_ = nullptr;
  bool timedOut_ = false;  // the last failed command ran into its timeout
  bool held_ = false;      // the health let this command make no attempt to connect
};

}  // namespace velmo::identity
