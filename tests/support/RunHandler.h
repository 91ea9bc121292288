#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/Asio.h"
#include "net/http/Handler.h"

namespace velmo::net {

// Runs a coroutine to its end on a private io_context and returns its result,
// for tests. Work the coroutine sends to other threads (RunOnThread)
// is waited for. An exception thrown inside is rethrown here.
namespace detail {
template <class T>
Task<void> storeResult(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T RunTask(Task<T> task) {
  asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    // Through a void coroutine: co_spawn would need T to be default-constructible.
    std::optional<T> result;
    asio::co_spawn(io, detail::storeResult(std::move(task), &result), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Serves one request with h to its end, synchronously.
void RunHandler(Handler& h, ResponseWriter& w, Request& r);

}  // namespace velmo::net
