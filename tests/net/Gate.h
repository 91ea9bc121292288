#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/Asio.h"

namespace velmo::net::testing {

// Holds handlers until the test opens it, without blocking their I/O thread:
// a waiting handler sits on a timer that Open cancels on the handler's own executor.
class Gate {
 public:
  Task<void> Wait() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      if (open_) co_return;
      waiters_.push_back({ex, &t});
      ++entered_;
    }
    cv_.notify_all();
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    for (auto& w : waiters_) asio::post(w.ex, [t = w.timer] { t->cancel(); });
    waiters_.clear();
  }

  // Waits until n handlers wait at the gate; false when the wait runs out.
  bool WaitEntered(int n = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }

 private:
  struct Waiter {
    asio::any_io_executor ex;
    asio::steady_timer* timer;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiter> waiters_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace velmo::net::testing
