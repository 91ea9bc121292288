#pragma once

#include <cstddef>
#include <optional>

#include "base/Result.h"
#include "base/UniqueFd.h"
#include "net/Asio.h"

namespace velmo::net {

// A client connection that a handler took over (a protocol upgrade): its
// bytes both ways, decrypted when the connection speaks TLS. Reads and writes
// may be under way at the same time (one of each), on the connection's own
// executor; neither has a time limit. Cancelling the socket's operations ends
// the one waiting with operation_aborted, nothing read or written lost.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // What the client sent, into b: n > 0 bytes, or 0 at its end.
  virtual Task<Result<std::size_t>> ReadSome(asio::mutable_buffer b) = 0;
  // Writes some of b: how much went (> 0 unless b is empty).
  virtual Task<Result<std::size_t>> WriteSome(asio::const_buffer b) = 0;
  // WriteSome without waiting: its outcome when the socket took some of b
  // now (or failed), nullopt when it takes nothing now (then WriteSome,
  // with the same bytes). Spares a round through the I/O context.
  virtual std::optional<Result<std::size_t>> TryWriteSome(asio::const_buffer) { return std::nullopt; }
  // The socket underneath: for its options, for cancelling and shutting it.
  virtual asio::ip::tcp::socket& Socket() = 0;
  [[nodiscard]] virtual bool Tls() const = 0;
  // A plain connection's descriptor, given up: the server no longer closes or
  // shuts it (a successor process carries the connection on). Invalid over TLS,
  // whose session state cannot move.
  virtual UniqueFd Release() = 0;
};

}  // namespace velmo::net
