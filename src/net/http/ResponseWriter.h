#pragma once

#include <optional>
#include <string_view>

#include "base/Error.h"
#include "base/Result.h"
#include "net/Asio.h"
#include "net/http/ClientStream.h"
#include "net/http/Headers.h"
#include "net/server/ReadBuffer.h"

namespace velmo::net {

// What a handler gets after taking over the connection (protocol upgrade).
struct Hijacked {
  asio::ip::tcp::socket* socket;  // the client connection; valid until the handler returns
  ReadBuffer* buffer;             // bytes already read from the client beyond the request header
  ClientStream* stream;           // the same connection as bytes (decrypted over TLS)
};

// How a handler answers. Headers may be changed until the status is written;
// the first body write implies status 200. When the handler ends without
// flushing, the answer is sent with a Content-Length; after a flush it is
// chunked unless the handler set Content-Length itself. HEAD answers carry no body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Trailer fields sent after a chunked body.
  virtual Headers& Trailer() = 0;
  // Records the status; later calls are ignored. Nothing is sent yet.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (buffered; sent on Flush, when the buffer fills, or at the end).
  virtual Task<Error> Write(std::string_view data) = 0;
  // Write without waiting, for bytes that need not go out now: its outcome,
  // or nullopt, with nothing done, when only Write can take them. Spares the
  // caller a coroutine frame on the usual path.
  virtual std::optional<Error> TryWrite(std::string_view) { return std::nullopt; }
  // Sends the header and all buffered body bytes now.
  virtual Task<Error> Flush() = 0;
  // Whether a status was written (explicitly or by a body write).
  [[nodiscard]] virtual bool WroteHeader() const = 0;
  // Takes over the connection; the server closes it once the handler returns.
  // Fails when the header was already sent; the answer is then broken off
  // (the client sees the connection end), which is what a handler that only
  // wants to abort asks for. Over TLS only `stream` speaks the connection's
  // protocol: `socket` carries records.
  virtual Result<Hijacked> Hijack() = 0;
  // Ends the exchange from outside its handler (its session ended), on the
  // connection's executor: the connection is shut, and the handler finds its
  // client gone. Nothing where there is no connection.
  virtual void Cut() {}
};

}  // namespace velmo::net
