#pragma once

#include <memory>

#include "net/Asio.h"
#include "net/http/ResponseWriter.h"
#include "net/proxy/LiveExchange.h"

namespace velmo::net {

// A streamed answer under way (an event stream, a long poll that flushed its
// header) as its Backend's exchanges hold it, so that its session's logout
// ends it: Close cuts the client's connection on the answer's executor.
class StreamExchange final : public LiveExchange, public std::enable_shared_from_this<StreamExchange> {
 public:
  // w: the answer's writer, which outlives this (its owner unregisters it first).
  StreamExchange(ResponseWriter& w, SessionTag session, asio::any_io_executor ex)
      : w_(w), session_(std::move(session)), ex_(std::move(ex)) {}

  [[nodiscard]] const SessionTag& session() const override { return session_; }
  void Close() override;
  [[nodiscard]] bool IsStream() const override { return true; }

 private:
  ResponseWriter& w_;
  SessionTag session_;
  asio::any_io_executor ex_;
};

}  // namespace velmo::net
