#pragma once

#include <type_traits>
#include <utility>

#include "net/Asio.h"

namespace velmo::net {

// The process-wide pool for work that may block (process starts, waits on
// locks held through a start, sleeps). I/O threads never run such work.
asio::thread_pool& BlockingPool();

// Runs fn on the blocking pool and resumes the calling coroutine on its own
// executor with fn's result. Pass a named closure and await at once: g++ 12
// relocates temporaries held across a suspension bit by bit, which breaks
// captured strings, so fn is taken by reference.
template <class F>
Task<std::invoke_result_t<F&>> RunBlocking(F&& fn) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(BlockingPool().get_executor(), asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    co_await asio::post(home, asio::use_awaitable);
  } else {
    auto result = fn();
    co_await asio::post(home, asio::use_awaitable);
    co_return result;
  }
}

}  // namespace velmo::net
