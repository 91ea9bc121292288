#pragma once

#include "net/http/ClientStream.h"

namespace velmo::net {

// A plain client connection this process was handed (a tunnel carried on
// from an earlier process) as a ClientStream.
class SocketStream final : public ClientStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  Task<Result<std::size_t>> ReadSome(asio::mutable_buffer b) override;
  Task<Result<std::size_t>> WriteSome(asio::const_buffer b) override;
  std::optional<Result<std::size_t>> TryWriteSome(asio::const_buffer b) override;
  asio::ip::tcp::socket& Socket() override { return socket_; }
  [[nodiscard]] bool Tls() const override { return false; }
  UniqueFd Release() override;

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace velmo::net
