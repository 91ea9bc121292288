/*
 * Keeps sessions in redis as expiring keys, behind a small cache that spares repeated lookups a
 * round trip. A lookup tries the cache, then sends GET, checks the decoded value and remembers it
 * only if no logout was counted since before the GET. Writes go to redis and leave the cache
 * alone. The mutex guards the cache and the logout count and is held only inside short helpers,
 * never while a command is under way.
 */
#include "identity/RedisSessions.h"

#include "base/Crypto.h"
#include "identity/SessionFile.h"

namespace velmo::identity {
namespace {

using namespace std::chrono_literals;

constexpr Duration kCacheTTL = 500ms;
constexpr std::size_t kCacheMax = 4096;
constexpr std::string_view kKeyPrefix = "velmo:session:";

}  // namespace

RedisSessions::RedisSessions(RedisAddress addr, Clock& clock)
    : clock_(clock), client_(std::make_unique<RedisClient>(std::move(addr), clock)) {}

std::shared_ptr<RedisSessions> NewRedisSessions(RedisAddress addr, Clock& clock) {
  return std::make_shared<RedisSessions>(std::move(addr), clock);
}

std::string RedisSessions::Key(std::string_view token) { return std::string(kKeyPrefix) + Sha256Hex(token); }

std::optional<std::vector<std::string>> RedisSessions::setCommand(const Session& s) const {
  const Duration left = s.Expires - clock_.WallNow();
  // Whole milliseconds, rounded up: redis never drops a session before its end.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Redis refuses a PX of 0, so an ended session yields no command and PutAsync reports success
  // without sending anything. With 1.2 ms left, ms is 2.
  if (ms <= 0) return std::nullopt;
  Session stored = s;
  stored.Token.clear();
  // The hashed key also replaces the token inside the value; fromReply() puts the token back from
  // the caller's copy.
  const std::string key = Key(s.Token);
  return std::vector<std::string>{"SET", key, EncodeSessionFile(SessionMap{{key, stored}}), "PX",
                                  std::to_string(ms)};
}

std::optional<Session> RedisSessions::fromReply(const RedisReply& r, std::string_view token) const {
  if (r.type != RedisReply::Type::String) return std::nullopt;
  std::optional<SessionMap> m = DecodeSessionFile(r.str);
  // A value in another form is no session of ours.
  if (!m || m->size() != 1) return std::nullopt;
  Session s = std::move(m->begin()->second);
  s.Token = std::string(token);
  if (s.Expires < clock_.WallNow()) return std::nullopt;
  return s;
}

std::optional<Session> RedisSessions::cached(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(std::string(token));
  if (it == cache_.end()) return std::nullopt;
  // Two clocks: the age is taken from Now(), as fetched was, and the end from WallNow(), as
  // Expires is.
  if (clock_.Now() - it->second.fetched > kCacheTTL || it->second.session.Expires < clock_.WallNow()) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.session;
}

void RedisSessions::remember(const Session& s, std::uint64_t seen) const {
  const MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  // A logout of any token blocks this: with seen 3 and deletes_ now 4, the caller still gets its
  // session, but the next lookup asks redis again.
  if (seen != deletes_) return;
  if (cache_.size() >= kCacheMax) {
    // Entries past their time go first; if the cache is still full, all of it goes. That costs
    // round trips, not sessions, as redis holds them.
    std::erase_if(cache_, [&](const auto& e) { return now - e.second.fetched > kCacheTTL; });
    if (cache_.size() >= kCacheMax) cache_.clear();
  }
  cache_.insert_or_assign(s.Token, Cached{s, now});
}

std::uint64_t RedisSessions::deletes() const {
  std::lock_guard lock(mu_);
  return deletes_;
}

void RedisSessions::forget(std::string_view token) {
  std::lock_guard lock(mu_);
  ++deletes_;
  cache_.erase(std::string(token));
}

net::Task<Result<std::optional<Session>>> RedisSessions::GetAsync(const std::string& token) const {
  if (std::optional<Session> s = cached(token)) co_return s;
  // Must be read before the command is sent: read after the reply, it would already include a
  // logout made in between, and remember() would cache the ended session.
  const std::uint64_t before = deletes();
  std::vector<std::string> cmd{"GET", Key(token)};
  Result<RedisReply> r = co_await client_->Command(std::move(cmd));
  if (!r) co_return r.error();
  std::optional<Session> s = fromReply(*r, token);
  if (s) remember(*s, before);
  co_return s;
}

net::Task<Error> RedisSessions::PutAsync(const Session& s) {
  std::optional<std::vector<std::string>> cmd = setCommand(s);
  if (!cmd) co_return Error();
  Result<RedisReply> r = co_await client_->Command(std::move(*cmd));
  if (!r) co_return r.error();
  co_return Error();
}

net::Task<Error> RedisSessions::DelAsync(const std::string& token) {
  forget(token);
  std::vector<std::string> cmd{"DEL", Key(token)};
  Result<RedisReply> r = co_await client_->Command(std::move(cmd));
  // Again: a lookup begun meanwhile may have been answered before the DEL ran.
  forget(token);
  if (!r) co_return r.error();
  co_return Error();
}

std::optional<Session> RedisSessions::Get(std::string_view token) const {
  if (std::optional<Session> s = cached(token)) return s;
  const std::uint64_t before = deletes();
  Result<RedisReply> r = client_->CommandBlocking({"GET", Key(token)});
  if (!r) return std::nullopt;
  std::optional<Session> s = fromReply(*r, token);
  if (s) remember(*s, before);
  return s;
}

void RedisSessions::Put(Session s) {
  if (std::optional<std::vector<std::string>> cmd = setCommand(s)) (void)client_->CommandBlocking(std::move(*cmd));
}

void RedisSessions::Del(std::string_view token) {
  // Before and after the DEL, as in DelAsync, and whether or not redis could be reached.
  forget(token);
  (void)client_->CommandBlocking({"DEL", Key(token)});
  forget(token);
}

}  // namespace velmo::identity
