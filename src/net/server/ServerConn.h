#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/Asio.h"
#include "net/server/ClientWatchList.h"
#include "net/server/HijackedStream.h"
#include "net/http/Handler.h"
#include "net/server/ReadBuffer.h"
#include "net/http/Request.h"
#include "net/server/RequestParser.h"
#include "net/server/ServerBodyReader.h"
#include "net/server/ServerConfig.h"
#include "net/server/ServerRequestState.h"
#include "net/server/ServerResponseWriter.h"
#include "net/runtime/SocketReadiness.h"
#include "net/server/TlsConnection.h"

namespace velmo::net {

class ServerConnSet;
struct ConnContext;

// One client connection of the server. Between requests it is a small record
// (the socket, a few fields, its time limit) waiting for the socket to become
// readable through a callback; no coroutine frame and no request state. Bytes
// from the client start a coroutine on the socket's executor that serves
// requests while there is input (pipelined requests included) and ends when
// the connection goes idle again or closes. The request state (buffer, parser,
// request, body reader, response writer) exists only while that coroutine runs.
//
// A client that goes away while a handler runs (its request read in full) is
// noticed by a read of the socket that only peeks; the request's coroutine is
// then cancelled (terminal): the operation the handler waits on ends with
// operation_aborted, and Request::ClientGone() tells the handler why. Later
// awaits do not throw. The connection then closes without another word.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  using Clock = std::chrono::steady_clock;

  // socket belongs to one of the server's io_contexts. ssl (may be null:
  // plain HTTP): the connection speaks TLS; it takes ssl over. unixPeer: the
  // socket is a Unix one (held by the TCP type), whose peer has no address:
  // requests then carry the remote address "unix".
  // What the accept did for the socket already.
  struct Accepted {
    const asio::ip::tcp::endpoint* peer = nullptr;  // the client's address; null: asked for
    bool fresh = false;    // accepted non-blocking
    bool noDelay = false;  // TCP_NODELAY came with it from the listener
  };
  ServerConn(asio::ip::tcp::socket socket, ConnContext& ctx, SSL* ssl, bool unixPeer, Accepted accepted);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // On the connection's executor: serves the connection until it closes. The
  // pending operations own it from then on.
  static void Start(const std::shared_ptr<ServerConn>& self);
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // On the connection's executor: closes it when it waits between requests.
  // One that waits for its first request is left to be answered.
  void CloseIfIdle();
  // On the connection's executor: closes it when it still waits between
  // requests (the set chose it to make room for a newcomer); else it stays.
  void CloseForRoom();
  // Where the connection waits between requests, as an order: the smaller, the
  // longer it has waited (kNotIdle: it does not, or waits for its first
  // request). From any thread.
  static constexpr std::int64_t kNotIdle = INT64_MAX;
  [[nodiscard]] std::int64_t idleKey() const { return idleKey_.load(std::memory_order_relaxed); }
  // Chosen to close for room (from any thread); chosen once.
  [[nodiscard]] bool evicting() const { return evicting_.load(std::memory_order_relaxed); }
  void MarkEvicting() { evicting_.store(true, std::memory_order_relaxed); }
  // The client's address without the port; empty for a Unix peer or an unknown one.
  [[nodiscard]] std::string_view peerHost() const { return {remoteAddr_, peerHostLen_}; }
  // On the connection's executor: closes it now, whatever it does.
  void ForceClose();
  // On the connection's executor: ends a running handler's exchange from
  // outside. The socket is shut; the watch for the client's departure sees
  // it at once and cancels the handler, as for a client that left.
  void Cut();
  // On the connection's executor: starts watching for the client's departure
  // when a handler runs with the request read in full (else nothing).
  void WatchClient();

  // "ip:port", or "[ip6]:port"; IPv4 peers of a dual-stack socket in IPv4 form.
  static std::string FormatAddr(const asio::ip::tcp::endpoint& ep);

  // For the request body reader and the response writer, while a request runs.
  asio::ip::tcp::socket& socket() { return socket_; }
  // Whether the connection speaks TLS (its socket then carries records, not HTTP).
  [[nodiscard]] bool tls() const { return tls_ != nullptr; }
  ReadBuffer& buffer() { return state_->buf; }
  // How much unparsed input a request may pile up in buffer().
  [[nodiscard]] std::size_t maxBufferedBytes() const;
  // Whether the server is shutting down.
  [[nodiscard]] bool closing() const;
  // Reads into b what the client has sent, within the request's time limit.
  Task<Result<std::size_t>> ReadSome(asio::mutable_buffer b);
  // Reads more input into buffer(), within the request's time limit.
  Task<Result<std::size_t>> ReadMore();
  Task<Error> WriteAll(std::span<const asio::const_buffer> bufs);
  // WriteAll without waiting, on a plain connection whose socket takes it all
  // now: the outcome. Else nullopt, `sent` bytes gone out: WriteRest sends
  // the rest.
  std::optional<Error> TryWriteAll(std::span<const asio::const_buffer> bufs, std::size_t& sent);
  Task<Error> WriteRest(std::span<const asio::const_buffer> bufs, std::size_t sent);
  // The handler takes the connection over: read time limits end and a plain
  // socket is handed back in blocking mode (TLS needs it non-blocking).
  void HandOver();
  // On the connection's executor: whether the handler has taken it over.
  [[nodiscard]] bool takenOver() const { return handedOver_; }
  // The taken-over connection as bytes.
  ClientStream& stream() { return stream_; }
  // For the request body reader: the request's body has been read in full.
  void BodyDone();

 private:
  friend class HijackedStream;
  friend class ReadDeadlines;

  struct ReadResult {
    beast::error_code ec;
    std::size_t n = 0;
  };

  // TLS: runs the handshake as far as the socket allows, then waits (a
  // callback) for it until deadline; serving begins when it is complete.
  void handshake(Clock::time_point deadline);
  void onHandshakeWait(const beast::error_code& ec, Clock::time_point deadline);
  // Answers a client that spoke plain HTTP to the TLS port, as far as the socket takes it now.
  void refusePlainHttp();
  // Reads decrypted input into b now; would_block when the socket has none.
  ReadResult tlsRead(asio::mutable_buffer b);
  Task<ReadResult> tlsReadUntil(asio::mutable_buffer b, Clock::time_point deadline);
  Task<ReadResult> plainReadUntil(asio::mutable_buffer b, Clock::time_point deadline);
  Task<Error> tlsWriteAll(std::span<const asio::const_buffer> bufs);
  Task<Error> plainWriteAll(std::span<const asio::const_buffer> bufs);
  // Waits (a callback, no coroutine) for the client's next bytes, until deadline.
  void waitIdle(Clock::time_point deadline);
  void onReadable(const beast::error_code& ec);
  // Takes a request state and reads what the client sent without waiting; the
  // request coroutine starts when there is something, else the connection
  // waits again.
  void startServing(Clock::time_point idleDeadline);
  // Serves the requests the client has sent, then waits for the next or closes.
  static Task<void> serve(std::shared_ptr<ServerConn> self);
  Task<bool> serveOne();
  // Grows the buffer for the next read of an incomplete header and takes the
  // growth from the header budget (held: what this header holds of it); false
  // when the budget is spent.
  bool chargeHeaderGrowth(std::size_t& held);
  Task<ReadResult> readUntil(asio::mutable_buffer b, Clock::time_point deadline);
  Task<ReadResult> readMoreUntil(Clock::time_point deadline);
  // Reads into the buffer what the socket has now; would_block when nothing.
  ReadResult readNow();
  // Puts the read time limit on the read about to start.
  void beginRead(Clock::time_point deadline);
  // The read's time limit has come, or an earlier one it was listed for.
  void onReadDeadline();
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
  std::unique_ptr<TlsConnection> tls_;  // null: plain HTTP
  SocketReadiness readiness_;
  ConnContext& ctx_;
  ServerRequestState* state_ = nullptr;  // while a request coroutine runs
  Clock::time_point acceptedAt_;
  Clock::time_point requestDeadline_ = Clock::time_point::max();

  // Read time limits: listed in the context's ReadDeadlines while a read has
  // one, for deadlineAt_ (max while not listed).
  std::int64_t deadlineAt_ = INT64_MAX;
  std::uint32_t deadlineSlot_ = UINT32_MAX;
  Clock::time_point readDeadline_ = Clock::time_point::max();

  // Watching for a client that goes away while its handler runs.
  asio::cancellation_signal cancel_;
  std::size_t watchSlot_ = ClientWatchList::kNotListed;  // place in watchList_ while listed
  std::uint64_t watchId_ = 0;  // which peek: a stopped one completes unheard

  // Read by the connection set from the accept loop's thread.
  std::atomic<std::int64_t> idleKey_{kNotIdle};
  std::atomic<bool> evicting_{false};
  std::size_t peerHostLen_ = 0;
  char remoteAddr_[64] = {};  // FormatAddr of the peer ("unix" for a Unix one), empty when unknown
  bool first_ = true;         // no request read yet
  bool reading_ = false;
  bool timedOut_ = false;
  bool handedOver_ = false;
  bool idle_ = false;        // waiting for the next request
  bool needLinger_ = false;  // the client may still be sending when we close
  bool inHandler_ = false;
  bool watching_ = false;    // a peek at the socket is pending
  bool clientGone_ = false;  // seen while a handler ran; the connection ends with it
  // TLS: the answer was broken off; no close alert, which would tell the client it ended well.
  bool brokenOff_ = false;
  char peekByte_ = 0;
  HijackedStream stream_{*this};
};

}  // namespace velmo::net
