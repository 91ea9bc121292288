#pragma once

#include <cstddef>
#include <cstdint>

#include "net/Asio.h"
#include "net/http/BodyReader.h"

namespace velmo::net {

class ServerConn;
class RequestParser;

// The body of a request read from the client connection as it arrives: no
// buffering beyond the connection's read buffer, 0 at the end. Answers a
// pending "Expect: 100-continue" on the first read.
class ServerBodyReader final : public BodyReader {
 public:
  // Body bytes a handler may leave unread and the connection still serve another request.
  static constexpr std::uint64_t kMaxDiscard = 256 * 1024;

  explicit ServerBodyReader(ServerConn& conn) : conn_(&conn) {}
  // Binds the reader to another connection (a reused request state).
  void Attach(ServerConn& conn) { conn_ = &conn; }

  // Starts the body of the next request: `length` bytes, or chunked through
  // `parser` (whose header is done) when chunked is set.
  void Reset(bool chunked, std::uint64_t length, bool expectContinue, RequestParser* parser);

  Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;

  // Whether the whole body has been read.
  [[nodiscard]] bool done() const { return done_; }
  // Whether a read failed: the connection cannot carry another request.
  [[nodiscard]] bool failed() const { return err_ || pendingErr_; }
  // Whether a read failed on malformed chunked framing.
  [[nodiscard]] bool malformed() const { return malformed_; }
  // Whether the client still waits for a "100 Continue" before sending the body.
  [[nodiscard]] bool awaitingContinue() const { return expect_ && !continueSent_ && !done_; }
  // Body bytes still expected, when the length is known.
  [[nodiscard]] bool remainingKnown() const { return !chunked_; }
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }
  // The response header has gone out: a "100 Continue" would now come too late.
  void ForbidContinue() { continueAllowed_ = false; }
  // Reads and drops the rest of the body, at most `limit` bytes; true when the
  // body ended within that.
  Task<bool> Discard(std::uint64_t limit);

 private:
  Task<Result<std::size_t>> readChunked(asio::mutable_buffer buf);

  ServerConn* conn_;
  RequestParser* parser_ = nullptr;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  bool done_ = true;
  bool expect_ = false;
  bool continueSent_ = false;
  bool continueAllowed_ = true;
  bool malformed_ = false;
  Error err_;           // sticky: a failed body cannot be resumed
  Error pendingErr_;    // reported by the read after the one that returned the last good bytes
};

}  // namespace velmo::net
