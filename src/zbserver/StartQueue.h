#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Duration.h"
#include "base/Error.h"
#include "zbserver/StartPool.h"

namespace velmo::zbserver {

// The backend starts waiting for a slot: at most `capacity` starts are under
// way at a time, admitted in the order they were queued, so a burst of new
// users costs that many starts at a time and nobody is overtaken. A start is
// no thread: it holds its slot from its admission until its outcome, while its
// waits run on the pool's event loop and its blocking steps on the pool's few
// threads, whose number does not depend on the capacity.
//
// A job that waited longer than maxWait is no longer started: it runs with
// expired set (and no slot), at once and on whichever thread notices (the one
// that frees a slot, or the next Push), so its waiters learn of it without
// waiting for a start.
class StartQueue {
 public:
  // An admitted start's hold on its slot: freed by Release or when dropped,
  // which admits the next start.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();
    explicit operator bool() const { return q_ != nullptr; }

   private:
    friend class StartQueue;
    explicit Slot(StartQueue* q) : q_(q) {}
    StartQueue* q_ = nullptr;
  };
  // Called on the pool's event loop when admitted (it must not block there:
  // blocking steps go to the pool's threads), or with expired set wherever
  // the expiry is noticed. The slot goes with the job, empty when expired.
  using Job = std::function<void(Duration waited, bool expired, Slot slot)>;

  // capacity below 1 counts as 1, threads as for StartPool. The clock
  // measures the waiting and must outlive the queue.
  StartQueue(int capacity, Duration maxWait, Clock& clock, int threads = DefaultThreads());
  // Waits until every queued job has been admitted and has freed its slot,
  // then ends the pool. Destroyed on the pool's own thread (a job dropped the
  // queue's owner after freeing its slot), it does not wait.
  ~StartQueue();
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Queues job. An error when the pool has no thread and none can be made:
  // the job is dropped then.
  Error Push(Job job);

  // Where admitted jobs run their waits and blocking steps.
  [[nodiscard]] StartPool& Pool() { return pool_; }
  [[nodiscard]] std::size_t Waiting();  // queued, not yet admitted
  [[nodiscard]] std::size_t Running();  // admitted and holding a slot
  [[nodiscard]] std::size_t Workers();  // the pool's threads made so far
  [[nodiscard]] int Capacity() const { return capacity_; }

  // Threads for the blocking steps by default: one per core, 2 to 8.
  static int DefaultThreads();

 private:
  struct queued {
    Job job;
    MonoTime at;
  };
  // What a change of the queue lets go: expired jobs, and admitted ones with
  // what they waited.
  struct released {
    std::vector<queued> expired;
    std::vector<std::pair<queued, Duration>> admitted;
  };
  // Takes out the expired jobs at the front and admits what fits; with mu_ held.
  released takeLocked(MonoTime now);
  // Runs the expired jobs here and hands the admitted ones to the loop;
  // without mu_, after counting itself in handing_.
  void run(released r, MonoTime now);
  void free();

  const int capacity_;
  const Duration maxWait_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable drained_;  // nothing queued or held any more
  std::deque<queued> jobs_;
  std::size_t running_ = 0;  // slots held
  std::size_t handing_ = 0;  // calls handing released jobs on, outside the mutex
  // Last: its threads end before the rest goes.
  StartPool pool_;
};

}  // namespace velmo::zbserver
