#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Clock.h"
#include "identity/RedisClient.h"
#include "identity/SessionStore.h"

namespace velmo::identity {

// Sessions in redis, shared by every gateway that names the same redis: a
// login through one gateway is known to all, a logout through one ends the
// session on all. Each session is one key with redis's own expiry set to the
// session's end, so redis drops ended sessions itself.
//
// The key is "velmo:session:" and the SHA-256 of the token, and the value the
// session file's form of that one session without its token: what redis
// holds cannot be replayed as a cookie.
//
// A lookup that found a session is remembered for at most 500 ms, so that a
// burst of requests of one browser costs one round trip; a logout through
// another gateway therefore ends the session here within that time (through
// this gateway, at once: a lookup whose answer may predate a logout here is
// not remembered). Ended and unknown sessions are never remembered.
//
// Redis unreachable or failing: the awaitable forms return an error of kind
// Unavailable (a request then gets 503, never "not logged in"); the plain
// forms find nothing and drop writes, as their signatures allow.
class RedisSessions final : public SessionStore {
 public:
  RedisSessions(RedisAddress addr, Clock& clock);

  net::Task<Result<std::optional<Session>>> GetAsync(const std::string& token) const override;
  net::Task<Error> PutAsync(const Session& s) override;
  net::Task<Error> DelAsync(const std::string& token) override;

  void Del(std::string_view token) override;
  [[nodiscard]] std::optional<Session> Get(std::string_view token) const override;
  void Put(Session s) override;
  // Nothing is held here: redis holds the sessions of every gateway.
  [[nodiscard]] std::size_t Count() const override { return 0; }
  [[nodiscard]] SessionMap Snapshot() const override { return {}; }

  [[nodiscard]] const RedisAddress& Address() const { return client_->Address(); }

  // The redis key of a token.
  static std::string Key(std::string_view token);

 private:
  struct Cached {
    Session session;
    MonoTime fetched;
  };
  // The SET command for s, or nothing when s has already ended.
  std::optional<std::vector<std::string>> setCommand(const Session& s) const;
  // The session in a GET reply, when there is one that has not ended.
  std::optional<Session> fromReply(const RedisReply& r, std::string_view token) const;
  std::optional<Session> cached(std::string_view token) const;
  // Remembers s unless a logout began or ended here since deletes() gave seen.
  void remember(const Session& s, std::uint64_t seen) const;
  [[nodiscard]] std::uint64_t deletes() const;
  // Drops what is remembered of token and counts a logout begun.
  void forget(std::string_view token);

  Clock& clock_;
  std::unique_ptr<RedisClient> client_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Cached> cache_;
  std::uint64_t deletes_ = 0;  // logouts begun here; under mu_
};

[[nodiscard]] std::shared_ptr<RedisSessions> NewRedisSessions(RedisAddress addr, Clock& clock = SystemClock());

}  // namespace velmo::identity
