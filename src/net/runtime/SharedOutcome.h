#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/Asio.h"

namespace velmo::net {

// A result that is set once, from any thread, and that any number of waiters
// await: coroutines (Wait, without holding a thread; each resumes on its own
// executor) or plain threads (WaitBlocking). Waiting after the result was set
// returns it at once.
template <class T>
class SharedOutcome {
 public:
  // Sets the result and wakes every waiter; later calls are ignored.
  void Set(T value) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
      wake.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : wake) w();
  }

  [[nodiscard]] bool Ready() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  // Suspends the calling coroutine until the result is set; the owner of this
  // object must keep it alive until then.
  Task<T> Wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          using H = decltype(handler);
          // Keeps the waiter's context running while it waits.
          auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto h = std::make_shared<H>(std::move(handler));
          auto resume = [h, ex] { asio::post(ex, [h] { std::move (*h)(); }); };
          std::unique_lock lock(mu_);
          if (value_) {
            lock.unlock();
            resume();
            return;
          }
          waiters_.emplace_back(std::move(resume));
        },
        asio::use_awaitable);
    std::lock_guard lock(mu_);
    co_return *value_;
  }

  // Blocks the calling thread until the result is set.
  T WaitBlocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace velmo::net
