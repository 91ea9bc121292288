/*
 * Puts commands on one queue and answers them from a few threads, each holding its own redis
 * connection. A caller's command becomes a job with a shared outcome; a thread takes the oldest
 * job, runs it and sets the outcome the caller waits on. The mutex guards the queue and the stop
 * flag, and is released while a command runs.
 */
#include "identity/RedisClient.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

#include "identity/RedisConnection.h"

namespace velmo::identity {
namespace {

using namespace std::chrono_literals;

constexpr Duration kQueueLimit = 1s;

Error unavailable(std::string text) { return Error::New(ErrorKind::Unavailable, "redis: " + std::move(text)); }

}  // namespace

RedisClient::RedisClient(RedisAddress addr, Clock& clock, int connections)
    : addr_(std::move(addr)), clock_(clock), health_(addr_.Redacted(), clock) {
  // At least one thread, even for a count of 0 or less: with none, queued commands would never be
  // answered.
  for (int i = 0; i < std::max(connections, 1); ++i) threads_.emplace_back([this] { run(); });
}

RedisClient::~RedisClient() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Emptied under the same lock that sets stopping_, so no thread can still take these jobs and
    // submit() adds none later.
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
  RedisConnection conn(addr_, health_);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A job queued at 0 s and taken at 1.2 s fails here unsent; one taken at exactly 1 s still
    // runs.
    if (clock_.Now() - job.queued > kQueueLimit) {
      // Its caller has waited long enough: redis is too slow to be of use.
      job.done->Set(unavailable("too slow to answer"));
      lock.lock();
      continue;
    }
    job.done->Set(conn.Run(job.args));
    lock.lock();
  }
}

}  // namespace velmo::identity
