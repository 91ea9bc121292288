#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Duration.h"
#include "base/Error.h"

namespace velmo::zbserver {

// The backend starts waiting for a worker: jobs run in the order they were
// queued on a fixed number of worker threads, made when first needed and kept
// until the queue is destroyed. A burst of new users thus costs at most that
// many threads and that many starts at a time, and nobody is overtaken.
//
// A job that waited longer than maxWait is no longer started: it runs with
// expired set, at once and on whichever thread notices (a worker taking it,
// or the next Push), so its waiters learn of it without waiting for a start.
class StartQueue {
 public:
  using Job = std::function<void(Duration waited, bool expired)>;

  // workers below 1 count as 1. The clock measures the waiting and must
  // outlive the queue.
  StartQueue(int workers, Duration maxWait, Clock& clock);
  // Runs what is still queued, then ends the workers. When destroyed on a
  // worker (its job dropped the queue's owner), that worker ends on its own.
  ~StartQueue();
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Queues job. An error when no worker thread exists and none can be made:
  // the job is dropped then.
  Error Push(Job job);

  [[nodiscard]] std::size_t Waiting();  // queued, not yet taken by a worker
  [[nodiscard]] std::size_t Running();  // taken by a worker and not yet done
  [[nodiscard]] std::size_t Workers();  // worker threads made so far
  [[nodiscard]] int Capacity() const { return capacity_; }

 private:
  struct queued {
    Job job;
    MonoTime at;
  };
  // Shared with the workers, so that one left to end on its own outlives the queue.
  struct state {
    std::mutex mu;
    std::condition_variable wake;  // a job was queued, or closing
    std::deque<queued> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;     // workers waiting for a job
    std::size_t running = 0;  // jobs being run by workers
    bool closing = false;
  };
  static void work(const std::shared_ptr<state>& s, Duration maxWait, Clock& clock);
  // The queued jobs at the front that waited too long, taken out; with s.mu held.
  static std::vector<queued> takeExpired(state& s, Duration maxWait, MonoTime now);

  const int capacity_;
  const Duration maxWait_;
  Clock& clock_;
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace velmo::zbserver
