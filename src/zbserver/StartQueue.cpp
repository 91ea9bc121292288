#include "zbserver/StartQueue.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace velmo::zbserver {

StartQueue::Slot::Slot(Slot&& o) noexcept : q_(o.q_) { o.q_ = nullptr; }

StartQueue::Slot& StartQueue::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    q_ = o.q_;
    o.q_ = nullptr;
  }
  return *this;
}

void StartQueue::Slot::Release() {
  if (StartQueue* q = std::exchange(q_, nullptr)) q->free();
}

int StartQueue::DefaultThreads() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

StartQueue::StartQueue(int capacity, Duration maxWait, Clock& clock, int threads)
    : capacity_(std::max(capacity, 1)), maxWait_(maxWait), clock_(clock), pool_(threads) {}

StartQueue::~StartQueue() {
  if (pool_.OwnThread()) return;
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return jobs_.empty() && running_ == 0 && handing_ == 0; });
}

StartQueue::released StartQueue::takeLocked(MonoTime now) {
  released out;
  for (;;) {
    // Every job waits for the same time at most, so the oldest come first.
    while (!jobs_.empty() && now - jobs_.front().at > maxWait_) {
      out.expired.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    if (jobs_.empty() || running_ >= static_cast<std::size_t>(capacity_)) break;
    ++running_;
    const Duration waited = now - jobs_.front().at;
    out.admitted.emplace_back(std::move(jobs_.front()), waited);
    jobs_.pop_front();
  }
  return out;
}

void StartQueue::run(released r, MonoTime now) {
  for (auto& q : r.expired) {
    q.job(now - q.at, true, Slot());
    q.job = nullptr;  // its captures go before the queue may count as drained
  }
  for (auto& [q, waited] : r.admitted)
    net::asio::post(pool_.Loop(), [this, job = std::move(q.job), waited = waited] { job(waited, false, Slot(this)); });
  std::lock_guard lock(mu_);
  --handing_;
  if (jobs_.empty() && running_ == 0 && handing_ == 0) drained_.notify_all();
}

Error StartQueue::Push(Job job) {
  if (Error err = pool_.Ready()) return err;
  const MonoTime now = clock_.Now();
  released r;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::move(job), now});
    r = takeLocked(now);
    ++handing_;
  }
  run(std::move(r), now);
  return {};
}

void StartQueue::free() {
  const MonoTime now = clock_.Now();
  released r;
  {
    std::lock_guard lock(mu_);
    --running_;
    r = takeLocked(now);
    ++handing_;
  }
  run(std::move(r), now);
}

std::size_t StartQueue::Waiting() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::size_t StartQueue::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t StartQueue::Workers() { return pool_.Threads(); }

}  // namespace velmo::zbserver
