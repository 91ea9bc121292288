#include "zbserver/StartQueue.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace velmo::zbserver {

StartQueue::StartQueue(int workers, Duration maxWait, Clock& clock)
    : capacity_(std::max(workers, 1)), maxWait_(maxWait), clock_(clock) {}

StartQueue::~StartQueue() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s_->mu);
    s_->closing = true;
    threads.swap(s_->threads);
  }
  s_->wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::vector<StartQueue::queued> StartQueue::takeExpired(state& s, Duration maxWait, MonoTime now) {
  // Every job waits for the same time at most, so the oldest come first.
  std::vector<queued> out;
  while (!s.jobs.empty() && now - s.jobs.front().at > maxWait) {
    out.push_back(std::move(s.jobs.front()));
    s.jobs.pop_front();
  }
  return out;
}

Error StartQueue::Push(Job job) {
  const MonoTime now = clock_.Now();
  std::vector<queued> expired;
  {
    std::lock_guard lock(s_->mu);
    expired = takeExpired(*s_, maxWait_, now);
    s_->jobs.push_back({std::move(job), now});
    if (s_->idle == 0 && s_->threads.size() < static_cast<std::size_t>(capacity_)) {
      try {
        s_->threads.emplace_back([s = s_, maxWait = maxWait_, &clock = clock_] { work(s, maxWait, clock); });
      } catch (const std::system_error& err) {
        if (s_->threads.empty()) {
          s_->jobs.pop_back();
          return Error::New(ErrorKind::Unavailable, std::string("no thread for the start: ") + err.what());
        }
        // The workers there are take it in turn.
      }
    }
  }
  s_->wake.notify_one();
  for (auto& q : expired) q.job(now - q.at, true);
  return {};
}

void StartQueue::work(const std::shared_ptr<state>& s, Duration maxWait, Clock& clock) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->wake.wait(lock, [&] { return s->closing || !s->jobs.empty(); });
    --s->idle;
    if (s->jobs.empty()) return;  // closing, and nothing left
    queued next = std::move(s->jobs.front());
    s->jobs.pop_front();
    ++s->running;
    lock.unlock();
    const Duration waited = clock.Now() - next.at;
    next.job(waited, waited > maxWait);
    next.job = nullptr;  // its captures go before the job counts as done
    lock.lock();
    --s->running;
  }
}

std::size_t StartQueue::Waiting() {
  std::lock_guard lock(s_->mu);
  return s_->jobs.size();
}

std::size_t StartQueue::Running() {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

std::size_t StartQueue::Workers() {
  std::lock_guard lock(s_->mu);
  return s_->threads.size();
}

}  // namespace velmo::zbserver
