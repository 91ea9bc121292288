#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/Asio.h"

namespace velmo::net {

// Suspends the calling coroutine until it is resumed. arm(resume) runs at
// once, on the calling thread: it keeps resume (which resumes the coroutine on
// its own executor; call it once, from any thread) to call later, or calls it
// right away. The coroutine's context keeps running while it waits.
template <class Arm>
Task<void> Park(Arm arm) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&arm](auto handler) {
        using H = decltype(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<H>(std::move(handler));
        arm(std::function<void()>([h, ex] { asio::post(ex, [h] { std::move(*h)(); }); }));
      },
      asio::use_awaitable);
}

}  // namespace velmo::net
