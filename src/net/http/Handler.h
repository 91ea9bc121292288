#pragma once

#include <functional>
#include <memory>

#include "net/Asio.h"
#include "net/http/Request.h"
#include "net/http/ResponseWriter.h"

namespace velmo::net {

// A request handler. Handlers are built once, kept by shared pointer in the
// route table and called concurrently from many connections.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> Serve(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFn = std::function<Task<void>(ResponseWriter&, Request&)>;

// Wraps a function (or coroutine lambda) as a Handler.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  Task<void> Serve(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  HandlerFn fn_;
};

inline HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

}  // namespace velmo::net
