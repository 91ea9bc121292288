#include "net/server/ServerConn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "base/Logger.h"
#include "net/http/ErrorResponse.h"
#include "net/server/ServerConnSet.h"
#include "net/server/ServerErrors.h"
#include "net/url/Url.h"

namespace velmo::net {
namespace {

using Clock = ServerConn::Clock;

constexpr std::size_t kReadChunk = 16 * 1024;      // the least a read asks the socket for
constexpr std::size_t kMinRoom = 4 * 1024;         // below this much free space the buffer grows
// How long and how much a closing connection keeps reading what the client still
// sends, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;

Clock::time_point after(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Characters a Host header may hold: a registered name, an IP literal and a port.
bool validHost(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}


}  // namespace

ServerConn::ServerConn(asio::ip::tcp::socket socket, const ServerConfig& cfg, HandlerPtr handler,
                       ServerConnSet& conns, ClientWatchList& watchList)
    : socket_(std::move(socket)),
      cfg_(cfg),
      handler_(std::move(handler)),
      conns_(conns),
      watchList_(watchList),
      acceptedAt_(Clock::now()),
      headerTimeout_(cfg.readHeaderTimeout > std::chrono::nanoseconds::zero() ? cfg.readHeaderTimeout
                                                                               : cfg.readTimeout),
      idleTimeout_(cfg.idleTimeout > std::chrono::nanoseconds::zero() ? cfg.idleTimeout : cfg.readTimeout),
      reader_(*this),
      writer_(*this, reader_),
      timer_(socket_.get_executor()) {
  beast::error_code ec;
  auto& s = socket_;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  s.non_blocking(true, ec);
  auto ep = s.remote_endpoint(ec);
  if (!ec) remoteAddr_ = FormatAddr(ep);
}

std::size_t ServerConn::maxBufferedBytes() const { return std::max<std::size_t>(cfg_.maxHeaderBytes, 64 * 1024); }

bool ServerConn::closing() const { return conns_.closing(); }

std::string ServerConn::FormatAddr(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

ServerConn::~ServerConn() {
  watchList_.Remove(watchSlot_);  // a coroutine destroyed with its context, mid-handler
  conns_.Remove(this);
}

Task<void> ServerConn::Run(std::shared_ptr<ServerConn> self) { co_await self->run(); }

Task<void> ServerConn::run() {
  // A cancellation (the client left) ends the operation the handler waits on
  // with operation_aborted, an error like any other; later awaits do not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  bool first = true;
  Clock::time_point idleDeadline = Clock::time_point::max();
  for (;;) {
    if (!first && buf_.size() == 0) {
      // Between requests the connection holds no buffers and no request's
      // coroutine frame: it waits here until the socket is readable and only
      // then takes them again.
      idle_ = true;
      if (conns_.closing()) break;
      releaseIdleMemory();
      idleDeadline = after(Clock::now(), idleTimeout_);
      ReadResult r = co_await waitReadable(idleDeadline);
      idle_ = false;
      if (r.ec) break;  // gone, reset or silent too long: nothing to answer
    }
    bool again = false;
    try {
      again = co_await serveOne(first, idleDeadline);
    } catch (const std::exception& e) {
      logger::Printf("http: connection from {} failed: {}", remoteAddr_, e.what());
    }
    if (!again) break;
    first = false;
  }
  if (needLinger_ && !writer_.hijacked()) {
    try {
      co_await lingerClose();
    } catch (const std::exception&) {
      // the connection is being closed anyway
    }
  }
  closeSocket();
}

void ServerConn::CloseIfIdle() {
  if (!idle_) {
    // The client of a running handler may be gone already: the drain must not
    // wait for it, so look now rather than at the next tick.
    WatchClient();
    return;
  }
  beast::error_code ec;
  socket_.close(ec);
}

void ServerConn::ForceClose() {
  beast::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void ServerConn::closeSocket() {
  timer_.cancel();
  beast::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

Task<bool> ServerConn::serveOne(bool first, Clock::time_point idleDeadline) {
  // Read the first bytes of the request.
  Clock::time_point t0;
  if (buf_.size() == 0) {
    ReadResult r;
    if (first) {
      // A new client usually sends at once: read straight away.
      idle_ = true;
      if (conns_.closing()) co_return false;
      r = co_await readMoreUntil(std::min(after(acceptedAt_, headerTimeout_), after(acceptedAt_, cfg_.readTimeout)));
      idle_ = false;
    } else {
      // The socket is readable, so this read rarely waits; the idle deadline
      // spares the timer a change on every request. It may wait all the same:
      // a readiness event can be stale (the request it announced was read at
      // once), so until bytes come the connection is still idle, and a
      // shutdown must find it so.
      idle_ = true;
      if (conns_.closing()) co_return false;
      r = co_await readMoreUntil(idleDeadline);
      idle_ = false;
    }
    if (r.ec || r.n == 0) co_return false;  // gone, reset or silent too long: nothing to answer
    t0 = first ? acceptedAt_ : Clock::now();
  } else {
    t0 = Clock::now();  // the next request was sent along with the previous one
  }
  requestDeadline_ = after(t0, cfg_.readTimeout);
  const Clock::time_point headerDeadline = std::min(after(t0, headerTimeout_), requestDeadline_);

  // Read and parse the header.
  resetRequest();
  RequestParser& parser = parser_.emplace(req_);
  parser.eager(false);
  parser.body_limit(boost::none);
  std::size_t headerSeen = 0;
  for (;;) {
    if (!parser.got_some()) {
      // Blank lines before a request line are tolerated (and counted).
      auto data = static_cast<const char*>(buf_.data().data());
      std::size_t blank = 0;
      while (blank < buf_.size() && (data[blank] == '\r' || data[blank] == '\n')) ++blank;
      buf_.consume(blank);
      headerSeen += blank;
    }
    if (headerSeen >= cfg_.maxHeaderBytes) {
      co_await answerError(ErrHeaderTooLarge);
      co_return false;
    }
    // The limit counts the whole header, also the part the parser consumed in earlier rounds.
    std::size_t allowance = cfg_.maxHeaderBytes - headerSeen;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(allowance, UINT32_MAX)));
    beast::error_code ec;
    std::size_t used = parser.put(buf_.data(), ec);
    buf_.consume(used);
    headerSeen += used;
    if (!ec) break;
    if (ec != http::error::need_more) {
      const Error& err = ec == http::error::header_limit ? ErrHeaderTooLarge : ErrBadRequest;
      co_await answerError(err);
      co_return false;
    }
    ReadResult r = co_await readMoreUntil(headerDeadline);
    if (r.ec || r.n == 0) co_return false;  // a half header that stalls or breaks off is dropped
  }

  bool expectContinue = false;
  if (Error err = checkRequest(parser, expectContinue)) {
    co_await answerError(err);
    co_return false;
  }
  const bool keepAlive = parser.keep_alive();
  const bool http11 = req_.version >= 11;
  const bool chunked = parser.chunked();
  const std::uint64_t length = chunked ? 0 : parser.content_length().value_or(0);
  req_.chunked = chunked;
  req_.contentLength = chunked ? -1 : static_cast<std::int64_t>(length);
  reader_.Reset(chunked, length, expectContinue, &parser);
  writer_.Reset(req_.method == "HEAD", http11, !http11 && keepAlive, !keepAlive || conns_.closing());
  parser.eager(true);

  // "OPTIONS *" asks about the server itself: an empty 200.
  if (!(req_.target == "*")) {
    bool failed = false;
    inHandler_ = true;
    if (reader_.done()) watchList_.Add(*this, watchSlot_);
    try {
      co_await handler_->Serve(writer_, req_);
    } catch (const std::exception& e) {
      // A cancelled handler may well fail: its client is gone, nobody to tell.
      if (!clientGone_)
        logger::Printf("http: handler for {} {} from {} failed: {}", req_.method, req_.target, remoteAddr_, e.what());
      failed = true;
    } catch (...) {
      if (!clientGone_) logger::Printf("http: handler for {} {} from {} failed", req_.method, req_.target, remoteAddr_);
      failed = true;
    }
    inHandler_ = false;
    watchList_.Remove(watchSlot_);
    stopWatch();
    if (clientGone_) co_return false;  // nobody to answer: the connection just closes
    if (failed) {
      // Half an answer may be out; only closing tells the client it is broken.
      needLinger_ = !reader_.done();
      co_return false;
    }
  }
  if (writer_.hijacked()) co_return false;
  if (writer_.aborted()) {
    needLinger_ = !reader_.done();
    co_return false;
  }
  if (reader_.malformed() && !writer_.WroteHeader()) co_await ErrorAnswer(writer_, ErrBadRequest);
  co_await writer_.Finish();
  if (writer_.failed()) co_return false;
  // (Tested first: most requests have read their body, and the call alone costs a coroutine frame.)
  if (!reader_.done() && !co_await reader_.Discard(ServerBodyReader::kMaxDiscard)) {
    needLinger_ = true;
    co_return false;
  }
  co_return keepAlive && !writer_.closeAfter() && !conns_.closing();
}

void ServerConn::resetRequest() {
  req_.method.clear();
  req_.target.clear();
  req_.path.clear();
  req_.rawPath.clear();
  req_.rawQuery.clear();
  req_.version = 11;
  req_.header.clear();
  req_.contentLength = 0;
  req_.chunked = false;
  req_.host.clear();
  req_.remoteAddr = remoteAddr_;
  req_.tls = false;
  req_.body = &reader_;
  req_.clientGone = &clientGone_;
}

Error ServerConn::checkRequest(const RequestParser& parser, bool& expectContinue) {
  // One walk over the fields: a lookup by name searches the ordered set,
  // comparing names without regard to case at every step.
  const Headers::value_type* te = nullptr;
  const Headers::value_type* host = nullptr;
  const Headers::value_type* expect = nullptr;
  int teCount = 0;
  int hostCount = 0;
  for (const auto& f : req_.header) {
    switch (f.name()) {
      case http::field::transfer_encoding:
        if (teCount++ == 0) te = &f;
        break;
      case http::field::host:
        if (hostCount++ == 0) host = &f;
        break;
      case http::field::expect:
        if (expect == nullptr) expect = &f;
        break;
      default:
        break;
    }
  }
  // Only plain chunked framing is understood; anything else could be read
  // differently by a proxy in front of us.
  if (te != nullptr) {
    if (req_.version < 11) return ErrBadRequest;
    if (teCount > 1) return ErrNotImplemented;
    if (!beast::iequals(trimBlanks(te->value()), "chunked")) return ErrNotImplemented;
  }
  if (host != nullptr) {
    if (hostCount > 1 || !validHost(host->value())) return ErrBadRequest;
    req_.host.assign(host->value().data(), host->value().size());
  } else if (req_.version >= 11) {
    return ErrBadRequest;
  }
  if (!parseTarget()) return ErrBadRequest;
  if (expect != nullptr) {
    if (!beast::iequals(trimBlanks(expect->value()), "100-continue")) return ErrExpectationFailed;
    expectContinue = req_.version >= 11 && (parser.chunked() || parser.content_length().value_or(0) > 0);
  }
  return {};
}

bool ServerConn::parseTarget() {
  std::string_view t = req_.target;
  std::string_view escapedPath;
  if (t.front() == '/') {
    auto q = t.find('?');
    escapedPath = t.substr(0, q);
    if (q != std::string_view::npos) req_.rawQuery.assign(t.substr(q + 1));
  } else if (t == "*") {
    if (req_.method != "OPTIONS") return false;
    req_.path = "*";
    return true;
  } else if (req_.method == "CONNECT") {
    // authority-form: "host:port"
    if (!validHost(t)) return false;
    req_.host.assign(t);
    return true;
  } else {
    // absolute-form: the target's authority replaces the Host header.
    auto u = boost::urls::parse_absolute_uri(t);
    if (!u) return false;
    escapedPath = u->encoded_path();
    if (u->has_query()) req_.rawQuery.assign(u->encoded_query());
    if (u->has_authority() && !u->encoded_host_and_port().empty()) req_.host.assign(u->encoded_host_and_port());
    if (escapedPath.empty()) escapedPath = "/";
    if (escapedPath.front() != '/') return false;  // "GET mailto:x": no path a handler could route
  }
  auto split = ParseEscapedPath(escapedPath);
  if (!split) return false;
  req_.path = std::move(split->path);
  req_.rawPath = std::move(split->rawPath);
  return true;
}

// Written raw: there is no request the response writer could answer.
Task<void> ServerConn::answerError(Error err) {
  const int status = HttpStatus(err.Kind());
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  const std::string text = err.Text();
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}\n",
      status, reason, text.size() + 1, text);
  const asio::const_buffer b(out.data(), out.size());
  (void)co_await WriteAll({&b, 1});
  needLinger_ = true;
}

Task<void> ServerConn::lingerClose() {
  beast::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const Clock::time_point deadline = Clock::now() + kLingerTime;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    buf_.consume(buf_.size());
    ReadResult r = co_await readMoreUntil(deadline);
    if (r.ec || r.n == 0) break;
    total += r.n;
  }
}

Task<Result<std::size_t>> ServerConn::ReadSome(asio::mutable_buffer b) {
  ReadResult r = co_await readUntil(b, requestDeadline_);
  if (r.ec) co_return readError(r.ec);
  co_return r.n;
}

Task<Result<std::size_t>> ServerConn::ReadMore() {
  ReadResult r = co_await readMoreUntil(requestDeadline_);
  if (r.ec) co_return readError(r.ec);
  co_return r.n;
}

Error ServerConn::readError(const beast::error_code& ec) const {
  if (ec == beast::error::timeout) return ErrReadTimeout;
  if (ec == asio::error::eof) return ErrUnexpectedEOF;
  return Error::New("read: " + SystemErrorText(ec));
}

Task<Error> ServerConn::WriteAll(std::span<const asio::const_buffer> bufs) {
  // Usually the socket takes it all at once; only the rest waits for room.
  beast::error_code ec = asio::error::would_block;
  std::size_t sent = 0;
  if (!handedOver_) sent = asio::write(socket_, bufs, ec);
  if (ec == asio::error::would_block) {
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(bufs);
    rest.consume(sent);
    auto [wec, wn] = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
    ec = wec;
  }
  if (ec) co_return Error::New("write: " + SystemErrorText(ec));
  co_return Error();
}

void ServerConn::HandOver() {
  handedOver_ = true;
  reading_ = false;
  timer_.cancel();
  beast::error_code ec;
  // The handler reads the socket itself now, and sees the client's end itself.
  watchList_.Remove(watchSlot_);
  stopWatch();
  socket_.non_blocking(false, ec);  // the handler's own synchronous calls would fail otherwise
}

void ServerConn::BodyDone() {
  if (inHandler_) watchList_.Add(*this, watchSlot_);
}

void ServerConn::WatchClient() {
  watchList_.Remove(watchSlot_);
  if (!inHandler_ || handedOver_ || writer_.hijacked()) return;
  if (clientGone_) {
    cancelHandler();
    return;
  }
  if (watching_ || !socket_.is_open()) return;
  watching_ = true;
  // A peek: bytes that arrive belong to the client's next request and stay
  // in the socket for it. The descriptor is registered for reads already, so
  // this costs at most one receive that finds nothing.
  socket_.async_receive(asio::buffer(&peekByte_, 1), asio::socket_base::message_peek,
                        [self = shared_from_this(), id = watchId_](const beast::error_code& ec, std::size_t n) {
                          if (id == self->watchId_) self->onClientWatch(ec, n);
                        });
}

void ServerConn::stopWatch() {
  if (!watching_) return;
  // Left pending, a peek that meets the end of the stream would hold back the
  // wait for the next request queued behind it until another event comes.
  watching_ = false;
  ++watchId_;  // its completion (operation_aborted) is stale now
  beast::error_code ec;
  socket_.cancel(ec);  // nothing else waits on the socket between handler and answer
}

void ServerConn::onClientWatch(const beast::error_code& ec, std::size_t n) {
  watching_ = false;
  // Pipelined bytes end the watch (they are read with the next request), and
  // so does a close or a read time limit (operation_aborted).
  if (!ec && n > 0) return;
  if (ec == asio::error::operation_aborted) return;
  // End of stream or a reset. After the handler the connection's own reads see it.
  if (!inHandler_ || handedOver_ || writer_.hijacked() || clientGone_) return;
  clientGone_ = true;
  cancelHandler();
}

void ServerConn::cancelHandler() {
  cancel_.emit(asio::cancellation_type::terminal);
  // Only the operation waited on now is cancelled. It may be one that ignores
  // cancellation (a hop to another thread, a name lookup), so while the
  // handler runs this repeats at every tick.
  watchList_.AddNext(*this, watchSlot_);
}

void ServerConn::releaseIdleMemory() {
  writer_.ReleaseIdleMemory();
  parser_.reset();
  req_.header.clear();
  buf_.shrink_to_fit();  // empty here, so this frees it
}

Task<ServerConn::ReadResult> ServerConn::waitReadable(Clock::time_point deadline) {
  timedOut_ = false;
  beginRead(deadline);
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
  reading_ = false;
  if (ec && timedOut_) ec = beast::error::timeout;
  co_return ReadResult{ec, 0};
}

Task<ServerConn::ReadResult> ServerConn::readMoreUntil(Clock::time_point deadline) {
  std::size_t room = buf_.capacity() - buf_.size();
  std::size_t want = room >= kMinRoom ? room : std::max(kReadChunk, buf_.size());
  auto space = buf_.prepare(want);
  ReadResult r = co_await readUntil(space, deadline);
  buf_.commit(r.n);
  co_return r;
}

Task<ServerConn::ReadResult> ServerConn::readUntil(asio::mutable_buffer b, Clock::time_point deadline) {
  timedOut_ = false;
  // The socket is non-blocking (until handed over): what is already there is
  // taken without a round through the I/O context and without touching the timer.
  if (!handedOver_) {
    beast::error_code syncEc;
    std::size_t got = socket_.read_some(b, syncEc);
    if (syncEc != asio::error::would_block) co_return ReadResult{syncEc, got};
  }
  if (deadline != Clock::time_point::max() && !handedOver_ && Clock::now() >= deadline)
    co_return ReadResult{beast::error::timeout, 0};
  beginRead(deadline);
  auto [ec, n] = co_await socket_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  reading_ = false;
  if (ec && timedOut_) ec = beast::error::timeout;
  co_return ReadResult{ec, n};
}

void ServerConn::beginRead(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max() || handedOver_) return;
  readDeadline_ = deadline;
  reading_ = true;
  armTimer(deadline);
}

void ServerConn::armTimer(Clock::time_point deadline) {
  if (deadline >= timerAt_) return;  // the pending wait fires first and re-arms for the rest
  timerAt_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) { self->onTimer(ec); });
}

void ServerConn::onTimer(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // superseded by an earlier deadline, or closed
  timerAt_ = Clock::time_point::max();
  if (!reading_ || handedOver_) return;
  if (Clock::now() >= readDeadline_) {
    timedOut_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the read fails; a handler may still answer
    return;
  }
  armTimer(readDeadline_);
}

}  // namespace velmo::net
