#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "net/Asio.h"
#include "zbserver/BlockingRunner.h"

namespace velmo::zbserver {

// The threads backend starts run on: one event loop for their waits (timers,
// health probes: no start holds a thread while it waits) and a fixed number
// of threads for their blocking steps, taken in the order the steps come.
// Threads are made when first needed and kept until the pool is destroyed, so
// any number of starts under way cost at most 1 + threads threads.
class StartPool {
 public:
  // threads below 1 count as 1.
  explicit StartPool(int threads);
  // Lets the loop finish what it has and the threads the steps queued, then
  // ends them. Destroyed on one of its own threads (its work dropped the
  // pool's owner), that thread ends on its own.
  ~StartPool();
  StartPool(const StartPool&) = delete;
  StartPool& operator=(const StartPool&) = delete;

  // Makes the loop's thread and one blocking thread unless they exist; an
  // error when either is missing and cannot be made.
  Error Ready();
  // The event loop; what runs there must never block.
  net::asio::any_io_executor Loop();
  // Queues a blocking step for the threads. Needs Ready first.
  void Post(std::function<void()> step);
  // Post, as a runner for RunBlocking.
  BlockingRunner Runner();
  // Whether the calling thread is one of the pool's.
  [[nodiscard]] bool OwnThread();
  // Threads made so far, the loop's included.
  [[nodiscard]] std::size_t Threads();

 private:
  // Shared with the threads, so that one left to end on its own outlives the pool.
  struct state {
    net::asio::io_context loop{1};
    std::optional<net::asio::executor_work_guard<net::asio::io_context::executor_type>> keep;
    std::mutex mu;
    std::condition_variable wake;  // a step was queued, or closing
    std::deque<std::function<void()>> steps;
    std::thread loopThread;
    std::vector<std::thread> threads;
    std::size_t idle = 0;  // threads waiting for a step
    bool closing = false;
  };
  static void work(const std::shared_ptr<state>& s);
  static void post(const std::shared_ptr<state>& s, std::size_t max, std::function<void()> step);
  // A new blocking thread, with s.mu held; false when none can be made.
  static bool addThreadLocked(const std::shared_ptr<state>& s);

  const std::size_t max_;
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace velmo::zbserver
