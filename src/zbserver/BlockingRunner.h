#pragma once

#include <functional>
#include <utility>

#include "net/Asio.h"
#include "net/runtime/Park.h"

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
  co_await net::Park([&run, &step](std::function<void()> resume) {
    run([&step, resume = std::move(resume)] {
      step();
      resume();
    });
  });
}

}  // namespace velmo::zbserver
