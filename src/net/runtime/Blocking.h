#pragma once

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "net/Asio.h"
#include "net/runtime/SharedOutcome.h"

namespace velmo::net {

// Runs fn on a thread of its own and resumes the calling coroutine on its own
// executor with fn's result; the I/O thread is free meanwhile. For work that
// blocks for a while (stopping a backend: up to its grace period). There is no
// pool with a fixed size on purpose: one caller's slow work never makes
// another caller wait for a free thread. Pass a named closure and await at
// once: g++ 12 relocates temporaries held across a suspension bit by bit, so
// fn is taken by reference and must live until the await returns.
template <class F>
Task<std::invoke_result_t<F&>> RunOnThread(F& fn) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto done = std::make_shared<SharedOutcome<Out>>();
  auto job = [&fn, done] {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->Set(true);
    } else {
      done->Set(fn());
    }
  };
  try {
    std::thread(job).detach();
  } catch (const std::system_error&) {
    job();  // no thread to be had: block this one rather than lose the work
  }
  if constexpr (std::is_void_v<R>) {
    (void)co_await done->Wait();
  } else {
    co_return co_await done->Wait();
  }
}

}  // namespace velmo::net
