#pragma once

#include "net/http/ClientStream.h"

namespace velmo::net {

class ServerConn;

// A taken-over server connection as a ClientStream: the socket's bytes as
// they are, or, over TLS, the session's through the connection's own
// TlsConnection. No time limit: a taken-over connection lives as long as its
// handler keeps it.
class HijackedStream final : public ClientStream {
 public:
  explicit HijackedStream(ServerConn& conn) : conn_(conn) {}

  Task<Result<std::size_t>> ReadSome(asio::mutable_buffer b) override;
  Task<Result<std::size_t>> WriteSome(asio::const_buffer b) override;
  std::optional<Result<std::size_t>> TryWriteSome(asio::const_buffer b) override;
  asio::ip::tcp::socket& Socket() override;
  [[nodiscard]] bool Tls() const override;
  UniqueFd Release() override;

 private:
  ServerConn& conn_;
};

}  // namespace velmo::net
