#include "identity/RedisClient.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "base/Logger.h"

namespace velmo::identity {
namespace {

using namespace std::chrono_literals;

constexpr Duration kConnectTimeout = 500ms;
constexpr Duration kCommandTimeout = 1s;
constexpr Duration kFirstBackoff = 100ms;
constexpr Duration kMaxBackoff = 1s;
constexpr Duration kQueueLimit = 1s;

timeval toTimeval(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Error unavailable(std::string text) { return Error::New(ErrorKind::Unavailable, "redis: " + std::move(text)); }

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

}  // namespace

// One blocking connection, made on demand and dropped when it fails.
class RedisClient::Connection {
 public:
  Connection(const RedisAddress& addr, Clock& clock) : addr_(addr), clock_(clock) {}
  ~Connection() { drop(); }

  // The command's reply; a broken connection is made anew once.
  Result<RedisReply> Run(const std::vector<std::string>& args) {
    const bool wasConnected = ctx_ != nullptr;
    Result<RedisReply> r = once(args);
    // Closed under us, not timed out: a hanging redis would only hang again.
    if (!r && wasConnected && ctx_ == nullptr && !timedOut_) r = once(args);
    return r;
  }

  [[nodiscard]] bool Connected() const { return ctx_ != nullptr; }

 private:
  Result<RedisReply> once(const std::vector<std::string>& args) {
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
      case REDIS_REPLY_ERROR: return unavailable(std::string(reply->str, reply->len));
      default: return unavailable("unexpected reply");
    }
    return out;
  }

  Error connect() {
    const MonoTime now = clock_.Now();
    if (now < retryAt_) return unavailable("unreachable (retrying)");
    Error err = tryConnect();
    if (err) {
      drop();
      retryAt_ = clock_.Now() + backoff_;
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      return err;
    }
    backoff_ = kFirstBackoff;
    return {};
  }

  Error tryConnect() {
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

  void drop() {
    if (ctx_) redisFree(ctx_);
    ctx_ = nullptr;
  }

  const RedisAddress& addr_;
  Clock& clock_;
  redisContext* ctx_ = nullptr;
  bool timedOut_ = false;  // the last failed command ran into its timeout
  MonoTime retryAt_{};
  Duration backoff_ = kFirstBackoff;
};

RedisClient::RedisClient(RedisAddress addr, Clock& clock, int connections) : addr_(std::move(addr)), clock_(clock) {
  for (int i = 0; i < std::max(connections, 1); ++i) threads_.emplace_back([this] { run(); });
}

RedisClient::~RedisClient() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& job : left) job.done->Set(unavailable("store closed"));
}

std::shared_ptr<RedisClient::Outcome> RedisClient::submit(std::vector<std::string> args) {
  auto done = std::make_shared<Outcome>();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      done->Set(unavailable("store closed"));
      return done;
    }
    queue_.push_back(Job{std::move(args), done, clock_.Now()});
  }
  cv_.notify_one();
  return done;
}

net::Task<Result<RedisReply>> RedisClient::Command(std::vector<std::string> args) {
  std::shared_ptr<Outcome> done = submit(std::move(args));
  co_return co_await done->Wait();
}

Result<RedisReply> RedisClient::CommandBlocking(std::vector<std::string> args) {
  return submit(std::move(args))->WaitBlocking();
}

void RedisClient::run() {
  // hiredis writes with write(): a connection that redis closed must give
  // EPIPE on this thread, not a SIGPIPE that ends the process.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  Connection conn(addr_, clock_);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (clock_.Now() - job.queued > kQueueLimit) {
      // Its caller has waited long enough: redis is too slow to be of use.
      job.done->Set(unavailable("too slow to answer"));
      lock.lock();
      continue;
    }
    Result<RedisReply> r = conn.Run(job.args);
    // An error reply comes over a working connection; redis is up then.
    noteHealth(r.ok() || conn.Connected(), r.ok() ? Error() : r.error());
    job.done->Set(std::move(r));
    lock.lock();
  }
}

void RedisClient::noteHealth(bool up, const Error& err) {
  const int want = up ? 1 : 2;
  const int was = health_.exchange(want);
  if (was == want) return;
  if (up && was == 2) logger::Printf("会话存储 {} 已恢复", addr_.Redacted());
  if (!up) logger::Printf("会话存储 {} 不可用: {}", addr_.Redacted(), err.Text());
}

}  // namespace velmo::identity
