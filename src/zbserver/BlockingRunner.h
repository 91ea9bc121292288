#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/Asio.h"

namespace velmo::zbserver {

// Where a backend start's blocking steps run (a spawn, a termination with its
// grace, an lsof): a callable that runs the step it is given on some thread
// that may block, and returns at once. The start's waits run elsewhere, on an
// event loop that never blocks.
using BlockingRunner = std::function<void(std::function<void()>)>;

// Runs step through run and then resumes the calling coroutine on its own
// executor, which is free meanwhile. The step is taken by reference (g++ 12
// relocates temporaries held across a suspension bit by bit): pass a named
// closure, which lives until the await returns.
template <class F>
net::Task<void> RunBlocking(const BlockingRunner& run, F& step) {
  co_await net::asio::async_initiate<const net::asio::use_awaitable_t<>&, void()>(
      [&run, &step](auto handler) {
        using H = decltype(handler);
        // The waiter's context keeps running while the step is away.
        auto ex = net::asio::prefer(net::asio::get_associated_executor(handler),
                                    net::asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<H>(std::move(handler));
        run([&step, h, ex] {
          step();
          net::asio::post(ex, [h] { std::move(*h)(); });
        });
      },
      net::asio::use_awaitable);
}

}  // namespace velmo::zbserver
