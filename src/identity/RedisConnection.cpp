/*
 * Runs redis commands over one blocking hiredis context, connecting when there is none. Run()
 * takes a ticket, lets once() send the command and reports the outcome to the shared health.
 * once() calls connect() when ctx_ is null, and tryConnect() in turn uses once() for AUTH and
 * SELECT; that does not loop, because ctx_ is set by then. After a failure, a null ctx_ means that
 * the connection was lost or never made, and Run() relies on this.
 */
#include "identity/RedisConnection.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>

namespace velmo::identity {
namespace {

using namespace std::chrono_literals;

constexpr Duration kConnectTimeout = 500ms;
constexpr Duration kCommandTimeout = 1s;

timeval toTimeval(Duration d) {
  // Splits into whole seconds and the rest: 500 ms gives 0 s and 500000 us, 1 s gives 1 s and 0
  // us.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Error unavailable(std::string text) { return Error::New(ErrorKind::Unavailable, "redis: " + std::move(text)); }

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

}  // namespace

RedisConnection::~RedisConnection() { drop(); }

Result<RedisReply> RedisConnection::Run(const std::vector<std::string>& args) {
  const std::uint64_t ticket = health_.Begin();
  held_ = false;
  const bool wasConnected = ctx_ != nullptr;
  Result<RedisReply> r = once(args);
  // Closed under us, not timed out: a hanging redis would only hang again.
  if (!r && wasConnected && ctx_ == nullptr && !timedOut_) r = once(args);
  if (r) health_.Answered(ticket);
  // An error reply comes over a working connection and says nothing of
  // reachability; a command held back tried nothing.
  else if (ctx_ == nullptr && !held_) health_.Failed(ticket, r.error());
  return r;
}

Result<RedisReply> RedisConnection::once(const std::vector<std::string>& args) {
  if (!ctx_) {
    if (Error err = connect()) return err;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!reply) {
    // Saved before a later call can change errno: a timeout on the blocking socket shows as
    // EAGAIN.
    const int saved = errno;
    timedOut_ = ctx_->err == REDIS_ERR_IO && (saved == EAGAIN || saved == EWOULDBLOCK);
    Error err = unavailable(timedOut_ ? "timed out" : ctx_->errstr[0] ? ctx_->errstr : "connection lost");
    drop();
    return err;
  }
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_NIL: out.type = RedisReply::Type::Nil; break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = reply->integer;
      break;
    // ctx_ stays open here, so the next command reuses the connection.
    case REDIS_REPLY_ERROR: return unavailable(std::string(reply->str, reply->len));
    default: return unavailable("unexpected reply");
  }
  return out;
}

Error RedisConnection::connect() {
  if (!health_.MayConnect()) {
    held_ = true;
    return unavailable("unreachable (retrying)");
  }
  Error err = tryConnect();
  // A refused AUTH or SELECT is an error reply, which leaves ctx_ open; if kept, it would serve
  // later commands without the login or on the wrong database.
  if (err) drop();
  // Must follow each granted MayConnect(), on failure too, or the count of attempts under way
  // stays above zero and blocks reconnects while redis is down.
  health_.ConnectEnded(!err);
  return err;
}

Error RedisConnection::tryConnect() {
  ctx_ = redisConnectWithTimeout(addr_.Host.c_str(), addr_.Port, toTimeval(kConnectTimeout));
  if (!ctx_) return unavailable("cannot connect");
  if (ctx_->err) return unavailable(ctx_->errstr);
  if (redisSetTimeout(ctx_, toTimeval(kCommandTimeout)) != REDIS_OK) return unavailable("cannot set the timeout");
  if (!addr_.Password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!addr_.User.empty()) auth.push_back(addr_.User);
    auth.push_back(addr_.Password);
    // An error reply names no password ("WRONGPASS ...", "NOAUTH ...").
    if (Result<RedisReply> r = once(auth); !r) return r.error();
    if (!ctx_) return unavailable("connection lost");
  }
  if (addr_.DB != 0) {
    if (Result<RedisReply> r = once({"SELECT", std::to_string(addr_.DB)}); !r) return r.error();
    if (!ctx_) return unavailable("connection lost");
  }
  return {};
}

void RedisConnection::drop() {
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
}

}  // namespace velmo::identity
