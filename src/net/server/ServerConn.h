#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/Asio.h"
#include "net/server/ClientWatchList.h"
#include "net/http/Handler.h"
#include "net/server/ReadBuffer.h"
#include "net/http/Request.h"
#include "net/server/RequestParser.h"
#include "net/server/ServerBodyReader.h"
#include "net/server/ServerConfig.h"
#include "net/server/ServerResponseWriter.h"

namespace velmo::net {

class ServerConnSet;

// One client connection of the server: a coroutine on the socket's executor that
// reads requests one after another, runs the handler for each and answers,
// until the client or a time limit ends it. Buffers are kept across requests.
//
// A client that goes away while a handler runs (its request read in full) is
// noticed by a read of the socket that only peeks; the connection's coroutine
// is then cancelled (terminal): the operation the handler waits on ends with
// operation_aborted, and Request::ClientGone() tells the handler why. Later
// awaits do not throw. The connection then closes without another word.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  using Clock = std::chrono::steady_clock;

  ServerConn(asio::ip::tcp::socket socket, const ServerConfig& cfg, HandlerPtr handler, ServerConnSet& conns,
             ClientWatchList& watchList);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Serves the connection to its end and closes it. The coroutine owns the
  // connection from the start, so one that never ran is still released.
  static Task<void> Run(std::shared_ptr<ServerConn> self);
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // On the connection's executor: closes it when it waits between requests.
  void CloseIfIdle();
  // On the connection's executor: closes it now, whatever it does.
  void ForceClose();
  // The slot the coroutine of Run is bound to: the cancellation of a client
  // that went away arrives through it. The signal must outlive the coroutine,
  // so whoever spawns Run keeps the connection until its completion.
  asio::cancellation_slot cancellationSlot() { return cancel_.slot(); }
  // On the connection's executor: starts watching for the client's departure
  // when a handler runs with the request read in full (else nothing).
  void WatchClient();

  // "ip:port", or "[ip6]:port"; IPv4 peers of a dual-stack socket in IPv4 form.
  static std::string FormatAddr(const asio::ip::tcp::endpoint& ep);

  // For the request body reader and the response writer.
  asio::ip::tcp::socket& socket() { return socket_; }
  ReadBuffer& buffer() { return buf_; }
  // How much unparsed input a request may pile up in buffer().
  [[nodiscard]] std::size_t maxBufferedBytes() const;
  // Whether the server is shutting down.
  [[nodiscard]] bool closing() const;
  // Reads into b what the client has sent, within the request's time limit.
  Task<Result<std::size_t>> ReadSome(asio::mutable_buffer b);
  // Reads more input into buffer(), within the request's time limit.
  Task<Result<std::size_t>> ReadMore();
  Task<Error> WriteAll(std::span<const asio::const_buffer> bufs);
  // The handler takes the connection over: read time limits end and the
  // socket is handed back in blocking mode.
  void HandOver();
  // For the request body reader: the request's body has been read in full.
  void BodyDone();

 private:
  struct ReadResult {
    beast::error_code ec;
    std::size_t n = 0;
  };

  Task<void> run();
  Task<bool> serveOne(bool first, Clock::time_point idleDeadline);
  Task<ReadResult> readUntil(asio::mutable_buffer b, Clock::time_point deadline);
  Task<ReadResult> readMoreUntil(Clock::time_point deadline);
  // Waits until the client sends something, reading nothing.
  Task<ReadResult> waitReadable(Clock::time_point deadline);
  // Puts the read time limit on the read about to start.
  void beginRead(Clock::time_point deadline);
  void releaseIdleMemory();
  void armTimer(Clock::time_point deadline);
  void onTimer(const beast::error_code& ec);
  void resetRequest();
  Error checkRequest(const RequestParser& parser, bool& expectContinue);
  bool parseTarget();
  Task<void> answerError(Error err);
  Task<void> lingerClose();
  void closeSocket();
  Error readError(const beast::error_code& ec) const;
  void onClientWatch(const beast::error_code& ec, std::size_t n);
  void stopWatch();
  void cancelHandler();

  asio::ip::tcp::socket socket_;
  const ServerConfig& cfg_;
  HandlerPtr handler_;
  ServerConnSet& conns_;
  ClientWatchList& watchList_;
  std::string remoteAddr_;
  Clock::time_point acceptedAt_;
  std::chrono::nanoseconds headerTimeout_;
  std::chrono::nanoseconds idleTimeout_;

  ReadBuffer buf_;
  Request req_;
  std::optional<RequestParser> parser_;
  ServerBodyReader reader_;
  ServerResponseWriter writer_;
  Clock::time_point requestDeadline_ = Clock::time_point::max();

  // Read time limits: one timer per connection, re-armed only when a read needs
  // an earlier deadline than the one it is set for.
  asio::steady_timer timer_;
  Clock::time_point timerAt_ = Clock::time_point::max();
  Clock::time_point readDeadline_ = Clock::time_point::max();
  bool reading_ = false;
  bool timedOut_ = false;
  bool handedOver_ = false;

  bool idle_ = false;        // waiting for the next request
  bool needLinger_ = false;  // the client may still be sending when we close

  // Watching for a client that goes away while its handler runs.
  asio::cancellation_signal cancel_;
  std::size_t watchSlot_ = ClientWatchList::kNotListed;  // place in watchList_ while listed
  bool inHandler_ = false;
  bool watching_ = false;    // a peek at the socket is pending
  std::uint64_t watchId_ = 0;  // which peek: a stopped one completes unheard
  bool clientGone_ = false;  // seen while a handler ran; the connection ends with it
  char peekByte_ = 0;
};

}  // namespace velmo::net
