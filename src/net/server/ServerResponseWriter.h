#pragma once

#include <array>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http/ResponseWriter.h"

namespace velmo::net {

class ServerConn;
class ServerBodyReader;

// The response to one request on a client connection. Body bytes collect in a
// buffer; the header goes out with the first flush, when the buffer fills, or
// when the handler is done (then with a Content-Length, in one write with the body).
// The header is serialized when it is sent, so header fields changed after
// WriteHeader but before that still go out; the framing (the Content-Length the
// handler declared) is fixed by WriteHeader. Interim statuses other than 101
// are ignored: the final status follows. Framing fields and Connection belong to
// the server. Hijack after the header went out fails and marks the answer broken
// off: the server then closes the connection without completing the answer, so
// that the client cannot take a truncated body for a whole one.
class ServerResponseWriter final : public ResponseWriter {
 public:
  // Body bytes held back before the header is sent and the answer turns chunked.
  static constexpr std::size_t kBufferSize = 32 * 1024;

  ServerResponseWriter(ServerConn& conn, ServerBodyReader& body) : conn_(&conn), body_(body) {}
  // Binds the writer to another connection (a reused request state).
  void Attach(ServerConn& conn) { conn_ = &conn; }

  // Starts the response to the next request. closeAfter: the connection ends after it.
  void Reset(bool head, bool http11, bool keepAliveHeader, bool closeAfter);

  Headers& Header() override { return header_; }
  Headers& Trailer() override { return trailer_; }
  void WriteHeader(int status) override;
  Task<Error> Write(std::string_view data) override;
  std::optional<Error> TryWrite(std::string_view data) override;
  Task<Error> Flush() override;
  [[nodiscard]] bool WroteHeader() const override { return status_ != 0; }
  Result<Hijacked> Hijack() override;

  // Completes the response once the handler has returned: sends what is left,
  // the last chunk and the trailers.
  Task<void> Finish();
  // Finish without waiting: true when the response is complete (or failed);
  // false when the socket took only part of it, and Finish sends the rest.
  bool TryFinish();
  void Cut() override;
  [[nodiscard]] bool hijacked() const { return hijacked_; }
  // Whether the handler broke the answer off (a take-over asked for too late).
  [[nodiscard]] bool aborted() const { return aborted_; }
  // Whether the connection must close after this response.
  [[nodiscard]] bool closeAfter() const { return closeAfter_; }
  // Whether a write to the client failed.
  [[nodiscard]] bool failed() const { return static_cast<bool>(err_); }
  // Gives back memory a long response left behind, before the connection idles.
  void ReleaseIdleMemory();

 private:
  enum class Framing { none, length, chunked, untilClose };

  Task<Error> send(std::string_view extra, bool final);
  // send's halves: what goes out into bufs (the header first, the first
  // time), and the bookkeeping once it went out or failed.
  std::size_t prepareSend(std::string_view extra, bool final, std::array<asio::const_buffer, 6>& bufs);
  Error sendDone(Error e);
  // The end of Finish once the last bytes went out.
  void finished();
  void chooseFraming(bool final);
  void serializeHeader();
  void appendTrailers(std::string& out);

  ServerConn* conn_;
  ServerBodyReader& body_;
  // The final send that TryFinish began and Finish completes.
  std::array<asio::const_buffer, 6> finalBufs_;
  std::size_t finalCount_ = 0;
  std::size_t finalSent_ = 0;
  Headers header_;
  Headers trailer_;
  int status_ = 0;
  bool head_ = false;
  bool http11_ = true;
  bool keepAliveHeader_ = false;  // an HTTP/1.0 client asked to keep the connection
  bool closeAfter_ = false;
  bool headerSent_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  Framing framing_ = Framing::none;
  std::int64_t declared_ = -1;  // Content-Length set by the handler
  std::int64_t lengthField_ = -1;  // Content-Length sent on the wire, -1 for none
  std::uint64_t written_ = 0;   // body bytes accepted from the handler
  std::string out_;             // body bytes not yet sent
  std::string headOut_;        // the serialized header
  std::string chunkHead_;       // "<hex size>\r\n" of the chunk being sent
  std::string tail_;            // chunk end, last chunk and trailers
  Error err_;
};

}  // namespace velmo::net
