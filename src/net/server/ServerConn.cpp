#include "net/server/ServerConn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <boost/url/parse.hpp>

#include "base/Logger.h"
#include "net/http/ErrorResponse.h"
#include "net/http/HeaderSerializer.h"
#include "net/server/ConnContext.h"
#include "net/server/ServerConnSet.h"
#include "net/server/ServerErrors.h"
#include "net/server/ServerStats.h"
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

// The server's own answer to a request it does not hand to the handler,
// written raw: there is no request the response writer could answer.
std::string rawErrorAnswer(const Error& err) {
  const std::string text = err.Text();
  std::string out;
  out.reserve(200 + text.size());
  HeaderSerializer::AppendStatusLine(out, HttpStatus(err.Kind()));
  HeaderSerializer::AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  HeaderSerializer::AppendField(out, "X-Content-Type-Options", "nosniff");
  HeaderSerializer::AppendField(out, "Referrer-Policy", "no-referrer");
  HeaderSerializer::AppendField(out, "Connection", "close");
  HeaderSerializer::AppendNumberField(out, "Content-Length", text.size() + 1);
  HeaderSerializer::AppendEnd(out);
  out.append(text).push_back('\n');
  return out;
}

std::chrono::nanoseconds headerTimeout(const ServerConfig& cfg) {
  return cfg.readHeaderTimeout > std::chrono::nanoseconds::zero() ? cfg.readHeaderTimeout : cfg.readTimeout;
}

std::chrono::nanoseconds idleTimeout(const ServerConfig& cfg) {
  return cfg.idleTimeout > std::chrono::nanoseconds::zero() ? cfg.idleTimeout : cfg.readTimeout;
}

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

ServerConn::ServerConn(asio::ip::tcp::socket socket, ConnContext& ctx, SSL* ssl, bool unixPeer, Accepted accepted)
    : socket_(std::move(socket)), readiness_(socket_), ctx_(ctx), acceptedAt_(Clock::now()) {
  beast::error_code ec;
  auto& s = socket_;
  if (accepted.fresh)
    SocketReadiness::AdoptAccepted(s);
  else
    s.non_blocking(true, ec);
  if (ssl) tls_ = std::make_unique<TlsConnection>(ssl, s.native_handle());
  if (unixPeer) {
    std::memcpy(remoteAddr_, "unix", 4);
    return;
  }
  if (!accepted.noDelay) s.set_option(asio::ip::tcp::no_delay(true), ec);
  beast::error_code addrEc;
  const auto ep = accepted.peer ? *accepted.peer : s.remote_endpoint(addrEc);
  if (!addrEc) {
    std::string a = FormatAddr(ep);
    std::memcpy(remoteAddr_, a.data(), std::min(a.size(), sizeof remoteAddr_ - 1));
    const std::string_view full(remoteAddr_);
    const std::size_t colon = full.rfind(':');
    peerHostLen_ = colon == std::string_view::npos ? 0 : colon;
  }
}

std::size_t ServerConn::maxBufferedBytes() const { return std::max<std::size_t>(ctx_.cfg.maxHeaderBytes, 64 * 1024); }

bool ServerConn::closing() const { return ctx_.conns.closing(); }

std::string ServerConn::FormatAddr(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

ServerConn::~ServerConn() {
  ctx_.watchList.Remove(watchSlot_);  // a coroutine destroyed with its context, mid-handler
  ctx_.deadlines.Remove(*this);
  ServerRequestState::Release(state_);
  ctx_.conns.Remove(this);
}

void ServerConn::Start(const std::shared_ptr<ServerConn>& self) {
  // A new client usually sends at once: look straight away.
  const Clock::time_point t = self->acceptedAt_;
  const Clock::time_point deadline = std::min(after(t, headerTimeout(self->ctx_.cfg)), after(t, self->ctx_.cfg.readTimeout));
  if (self->tls_) {
    self->handshake(deadline);
    return;
  }
  self->startServing(deadline);
}

// The handshake counts as the first request's header: a client that stalls in
// it, or never sends a byte, costs its connection until the header's time limit.
void ServerConn::handshake(Clock::time_point deadline) {
  const TlsConnection::Status st = tls_->Handshake();
  if (st == TlsConnection::Status::ok) {
    startServing(deadline);
    return;
  }
  if (st == TlsConnection::Status::wantRead || st == TlsConnection::Status::wantWrite) {
    beginRead(deadline);
    readDeadline_ = deadline;
    auto next = [self = shared_from_this(), deadline](const beast::error_code& ec) {
      self->onHandshakeWait(ec, deadline);
    };
    if (st == TlsConnection::Status::wantRead) {
      // OpenSSL read until the socket had nothing more.
      SocketReadiness::MarkDrained(socket_);
      readiness_.AsyncWaitReadable(socket_, std::move(next));
    } else {
      socket_.async_wait(asio::ip::tcp::socket::wait_write, std::move(next));
    }
    return;
  }
  if (tls_->plainHttp()) refusePlainHttp();
  closeSocket();
}

void ServerConn::onHandshakeWait(const beast::error_code& ec, Clock::time_point deadline) {
  reading_ = false;
  // Gone, timed out or closed by a drain.
  if (ec) {
    closeSocket();
    return;
  }
  handshake(deadline);
}

void ServerConn::refusePlainHttp() {
  static const std::string answer = rawErrorAnswer(ErrPlainHttpOnTls);
  // One try: the answer is small, and a client that does not take it now is not waited for.
  beast::error_code ec;
  socket_.send(asio::buffer(answer), 0, ec);
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // What the client sent and OpenSSL did not read would turn the close into a
  // reset that can destroy the answer in flight: take what is there.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    socket_.receive(asio::buffer(sink), 0, ec);
    if (ec) break;
  }
}

void ServerConn::waitIdle(Clock::time_point deadline) {
  idle_ = true;
  // All idle connections share one time limit: the earliest deadline has waited longest.
  if (!first_) idleKey_.store(std::min(deadline.time_since_epoch().count(), kNotIdle - 1), std::memory_order_relaxed);
  timedOut_ = false;
  beginRead(deadline);
  readDeadline_ = deadline;  // also without a limit: where a stale wake-up resumes
  if (tls_ && !tls_->readBlocked()) {
    // OpenSSL may hold whole records of the next request that the socket no
    // longer shows: look again before waiting for the socket.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onReadable({}); });
    return;
  }
  readiness_.AsyncWaitReadable(socket_,
                               [self = shared_from_this()](const beast::error_code& ec) { self->onReadable(ec); });
}

void ServerConn::onReadable(const beast::error_code& ec) {
  reading_ = false;
  idle_ = false;
  idleKey_.store(kNotIdle, std::memory_order_relaxed);
  // Gone, reset, closed by a drain or silent too long: nothing to answer.
  if (ec) {
    closeSocket();
    return;
  }
  startServing(readDeadline_);
}

void ServerConn::startServing(Clock::time_point idleDeadline) {
  // Draining: a kept-alive connection ends here; one accepted just before the
  // drain began still gets its first request answered (with Connection:
  // close), since its client, unlike a kept-alive one, has no reason to send it again.
  if (ctx_.conns.closing() && !first_) {
    closeSocket();
    return;
  }
  state_ = ServerRequestState::Take(*this);
  ReadResult r = readNow();
  if (r.ec == asio::error::would_block) {
    // A readiness event can be stale (the bytes it announced were read with the
    // previous request): still idle.
    ServerRequestState::Release(std::exchange(state_, nullptr));
    waitIdle(idleDeadline);
    return;
  }
  if (r.ec || r.n == 0) {
    ServerRequestState::Release(std::exchange(state_, nullptr));
    closeSocket();
    return;
  }
  auto self = shared_from_this();
  // The completion handler keeps the connection, and with it the signal the
  // coroutine's cancellation state lives in, until the coroutine has ended.
  auto done = [self](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger::Printf("http: connection task failed: {}", ex.what());
    } catch (...) {
      logger::Printf("http: connection task failed");
    }
  };
  asio::co_spawn(socket_.get_executor(), serve(self), asio::bind_cancellation_slot(cancel_.slot(), std::move(done)));
}

bool ServerConn::chargeHeaderGrowth(std::size_t& held) {
  // The growth the next read makes (readMoreUntil's, by the buffer's own rule
  // for a new block), counted before it is made.
  ReadBuffer& b = state_->buf;
  std::size_t next = b.capacity();
  const std::size_t len = b.size();
  const std::size_t ask = std::max(kReadChunk, len);
  const bool grows = b.capacity() - len < kMinRoom && ask > b.capacity() - len;
  if (grows) next = std::max(2 * len, len + ask);
  const std::size_t want = next > kReadChunk ? next - kReadChunk : 0;
  if (want > held) {
    if (!ctx_.conns.ChargeHeader(want - held)) return false;
    held = want;
  }
  if (grows) b.prepare(ask);
  return true;
}

ServerConn::ReadResult ServerConn::readNow() {
  ReadBuffer& b = state_->buf;
  std::size_t room = b.capacity() - b.size();
  std::size_t want = room >= kMinRoom ? room : std::max(kReadChunk, b.size());
  auto space = b.prepare(want);
  if (tls_) {
    ReadResult r = tlsRead(space);
    b.commit(r.n);
    return r;
  }
  ReadResult r;
  r.n = socket_.read_some(space, r.ec);
  if (r.ec == asio::error::would_block || (!r.ec && r.n < want)) SocketReadiness::MarkDrained(socket_);
  b.commit(r.n);
  return r;
}

Task<void> ServerConn::serve(std::shared_ptr<ServerConn> self) {
  // A cancellation (the client left) ends the operation the handler waits on
  // with operation_aborted, an error like any other; later awaits do not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  ServerConn& c = *self;
  // The request state goes back when the coroutine ends, also when it is
  // destroyed unfinished with its context.
  struct StateRelease {
    ServerConn& c;
    ~StateRelease() { ServerRequestState::Release(std::exchange(c.state_, nullptr)); }
  } release{c};
  bool again = false;
  for (;;) {
    again = false;
    try {
      again = co_await c.serveOne();
    } catch (const std::exception& e) {
      logger::Printf("http: connection from {} failed: {}", std::string_view(c.remoteAddr_), e.what());
    }
    if (!again || c.state_->buf.size() == 0) break;
    // The next request was sent along with this one: serve it without waiting.
  }
  if (!again) {
    if (c.needLinger_ && !c.state_->writer.hijacked()) {
      try {
        co_await c.lingerClose();
      } catch (const std::exception&) {
        // the connection is being closed anyway
      }
    }
    c.closeSocket();
    co_return;
  }
  // Between requests the connection holds no buffer, no request state and no
  // coroutine: it waits for the socket to become readable.
  ServerRequestState::Release(std::exchange(c.state_, nullptr));
  if (c.ctx_.conns.closing()) {
    c.closeSocket();
    co_return;
  }
  c.waitIdle(after(Clock::now(), idleTimeout(c.ctx_.cfg)));
}

void ServerConn::CloseIfIdle() {
  // Accepted, its first request not come yet: it is answered when it comes
  // (the drain's limit bounds the wait).
  if (idle_ && first_) return;
  if (!idle_) {
    // The client of a running handler may be gone already: the drain must not
    // wait for it, so look now rather than at the next tick.
    WatchClient();
    return;
  }
  beast::error_code ec;
  socket_.close(ec);
}

void ServerConn::CloseForRoom() {
  if (!idle_ || first_) {
    evicting_.store(false, std::memory_order_relaxed);  // busy again: it may be chosen another time
    return;
  }
  // The pending wait ends with an error, and the connection with it.
  beast::error_code ec;
  socket_.close(ec);
}

void ServerConn::Cut() {
  if (!inHandler_) return;
  beast::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  clientGone_ = true;
  cancelHandler();
}

void ServerConn::ForceClose() {
  beast::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void ServerConn::closeSocket() {
  ctx_.deadlines.Remove(*this);
  if (tls_ && !brokenOff_) tls_->SendClose();
  beast::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

Task<bool> ServerConn::serveOne() {
  // The first bytes of the request are in the buffer.
  const Clock::time_point t0 = first_ ? acceptedAt_ : Clock::now();
  first_ = false;
  const std::chrono::nanoseconds headerLimit = headerTimeout(ctx_.cfg);
  requestDeadline_ = after(t0, ctx_.cfg.readTimeout);
  const Clock::time_point headerDeadline = std::min(after(t0, headerLimit), requestDeadline_);

  // Read and parse the header.
  resetRequest();
  RequestParser& parser = state_->parser.emplace(state_->req);
  parser.eager(false);
  parser.body_limit(boost::none);
  std::size_t headerSeen = 0;
  // What this header holds of the server's budget for partial headers: its
  // buffer beyond the first read block, while the header is incomplete.
  struct HeaderCharge {
    ServerConn& c;
    std::size_t held = 0;
    ~HeaderCharge() { drop(); }
    void drop() {
      if (held == 0) return;
      if (c.ctx_.conns.RefundHeader(std::exchange(held, 0))) c.ctx_.conns.FloodOver();
    }
  } charge{*this};
  for (;;) {
    if (!parser.got_some()) {
      // Blank lines before a request line are tolerated (and counted).
      auto data = static_cast<const char*>(state_->buf.data().data());
      std::size_t blank = 0;
      while (blank < state_->buf.size() && (data[blank] == '\r' || data[blank] == '\n')) ++blank;
      state_->buf.consume(blank);
      headerSeen += blank;
    }
    if (headerSeen >= ctx_.cfg.maxHeaderBytes) {
      co_await answerError(ErrHeaderTooLarge);
      co_return false;
    }
    // The limit counts the whole header, also the part the parser consumed in earlier rounds.
    std::size_t allowance = ctx_.cfg.maxHeaderBytes - headerSeen;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(allowance, UINT32_MAX)));
    beast::error_code ec;
    std::size_t used = parser.put(state_->buf.data(), ec);
    state_->buf.consume(used);
    headerSeen += used;
    if (!ec) break;
    if (ec != http::error::need_more) {
      const Error& err = ec == http::error::header_limit ? ErrHeaderTooLarge : ErrBadRequest;
      co_await answerError(err);
      co_return false;
    }
    if (ctx_.conns.headerBudgeted() && !chargeHeaderGrowth(charge.held)) {
      co_await answerError(ErrHeaderTooLarge);
      co_return false;
    }
    ReadResult r = co_await readMoreUntil(headerDeadline);
    if (r.ec || r.n == 0) co_return false;  // a half header that stalls or breaks off is dropped
  }
  charge.drop();

  bool expectContinue = false;
  if (Error err = checkRequest(parser, expectContinue)) {
    co_await answerError(err);
    co_return false;
  }
  const bool keepAlive = parser.keep_alive();
  const bool http11 = state_->req.version >= 11;
  const bool chunked = parser.chunked();
  const std::uint64_t length = chunked ? 0 : parser.content_length().value_or(0);
  state_->req.chunked = chunked;
  state_->req.contentLength = chunked ? -1 : static_cast<std::int64_t>(length);
  state_->reader.Reset(chunked, length, expectContinue, &parser);
  state_->writer.Reset(state_->req.method == "HEAD", http11, !http11 && keepAlive, !keepAlive || ctx_.conns.closing());
  parser.eager(true);

  // "OPTIONS *" asks about the server itself: an empty 200.
  if (!(state_->req.target == "*")) {
    bool failed = false;
    inHandler_ = true;
    if (state_->reader.done()) ctx_.watchList.Add(*this, watchSlot_);
    try {
      co_await ctx_.handler->Serve(state_->writer, state_->req);
    } catch (const std::exception& e) {
      // A cancelled handler may well fail: its client is gone, nobody to tell.
      if (!clientGone_)
        logger::Printf("http: handler for {} {} from {} failed: {}", state_->req.method, state_->req.target, std::string_view(remoteAddr_), e.what());
      failed = true;
    } catch (...) {
      if (!clientGone_) logger::Printf("http: handler for {} {} from {} failed", state_->req.method, state_->req.target, std::string_view(remoteAddr_));
      failed = true;
    }
    inHandler_ = false;
    ctx_.watchList.Remove(watchSlot_);
    stopWatch();
    if (clientGone_) co_return false;  // nobody to answer: the connection just closes
    if (failed) {
      // Half an answer may be out; only closing tells the client it is broken.
      needLinger_ = !state_->reader.done();
      brokenOff_ = true;
      co_return false;
    }
  }
  if (state_->writer.hijacked()) co_return false;
  if (state_->writer.aborted()) {
    needLinger_ = !state_->reader.done();
    brokenOff_ = true;
    co_return false;
  }
  if (state_->reader.malformed() && !state_->writer.WroteHeader()) co_await ErrorAnswer(state_->writer, ErrBadRequest);
  if (!state_->writer.TryFinish()) co_await state_->writer.Finish();
  if (state_->writer.failed()) co_return false;
  // (Tested first: most requests have read their body, and the call alone costs a coroutine frame.)
  if (!state_->reader.done() && !co_await state_->reader.Discard(ServerBodyReader::kMaxDiscard)) {
    needLinger_ = true;
    co_return false;
  }
  co_return keepAlive && !state_->writer.closeAfter() && !ctx_.conns.closing();
}

void ServerConn::resetRequest() {
  state_->req.method.clear();
  state_->req.target.clear();
  state_->req.path.clear();
  state_->req.rawPath.clear();
  state_->req.rawQuery.clear();
  state_->req.version = 11;
  state_->req.header.clear();
  state_->req.contentLength = 0;
  state_->req.chunked = false;
  state_->req.host.clear();
  state_->req.remoteAddr.assign(remoteAddr_);
  state_->req.tls = tls_ != nullptr;
  state_->req.body = &state_->reader;
  state_->req.clientGone = &clientGone_;
  // Both pointed into the previous request's handler, which may have been cancelled before it could reset them.
  state_->req.session = nullptr;
  state_->req.notes = nullptr;
}

Error ServerConn::checkRequest(const RequestParser& parser, bool& expectContinue) {
  // One walk over the fields: a lookup by name searches the ordered set,
  // comparing names without regard to case at every step.
  const Headers::value_type* te = nullptr;
  const Headers::value_type* host = nullptr;
  const Headers::value_type* expect = nullptr;
  int teCount = 0;
  int hostCount = 0;
  for (const auto& f : state_->req.header) {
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
    if (state_->req.version < 11) return ErrBadRequest;
    if (teCount > 1) return ErrNotImplemented;
    // A list whose last coding is not chunked leaves the body's length open:
    // refused as malformed. Chunked after codings we do not decode: unsupported.
    std::string_view codings = te->value();
    const std::size_t comma = codings.rfind(',');
    std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
    if (!beast::iequals(trimBlanks(last), "chunked")) return ErrBadRequest;
    if (comma != std::string_view::npos) return ErrNotImplemented;
  }
  if (host != nullptr) {
    if (hostCount > 1 || !validHost(host->value())) return ErrBadRequest;
    state_->req.host.assign(host->value().data(), host->value().size());
  } else if (state_->req.version >= 11) {
    return ErrBadRequest;
  }
  if (!parseTarget()) return ErrBadRequest;
  if (expect != nullptr) {
    if (!beast::iequals(trimBlanks(expect->value()), "100-continue")) return ErrExpectationFailed;
    expectContinue = state_->req.version >= 11 && (parser.chunked() || parser.content_length().value_or(0) > 0);
  }
  return {};
}

bool ServerConn::parseTarget() {
  std::string_view t = state_->req.target;
  std::string_view escapedPath;
  if (t.front() == '/') {
    auto q = t.find('?');
    escapedPath = t.substr(0, q);
    if (q != std::string_view::npos) state_->req.rawQuery.assign(t.substr(q + 1));
  } else if (t == "*") {
    if (state_->req.method != "OPTIONS") return false;
    state_->req.path = "*";
    return true;
  } else if (state_->req.method == "CONNECT") {
    // authority-form: "host:port"
    if (!validHost(t)) return false;
    state_->req.host.assign(t);
    return true;
  } else {
    // absolute-form: the target's authority replaces the Host header.
    auto u = boost::urls::parse_absolute_uri(t);
    if (!u) return false;
    escapedPath = u->encoded_path();
    if (u->has_query()) state_->req.rawQuery.assign(u->encoded_query());
    if (u->has_authority() && !u->encoded_host_and_port().empty()) state_->req.host.assign(u->encoded_host_and_port());
    if (escapedPath.empty()) escapedPath = "/";
    if (escapedPath.front() != '/') return false;  // "GET mailto:x": no path a handler could route
  }
  if (IsPlainPath(escapedPath)) {  // the common case: nothing to decode, into the strings' kept capacity
    state_->req.path.assign(escapedPath);
    state_->req.rawPath.clear();
    return true;
  }
  auto split = ParseEscapedPath(escapedPath);
  if (!split) return false;
  state_->req.path = std::move(split->path);
  state_->req.rawPath = std::move(split->rawPath);
  return true;
}

Task<void> ServerConn::answerError(Error err) {
  if (err.Kind() == ErrorKind::HeaderTooLarge) ServerStats::Global().headersRefused.Add();
  const std::string out = rawErrorAnswer(err);
  const asio::const_buffer b(out.data(), out.size());
  (void)co_await WriteAll({&b, 1});
  needLinger_ = true;
}

Task<void> ServerConn::lingerClose() {
  // What is read from here on is dropped: a large header's buffer goes now,
  // not after the linger (a flood of them would hold it all meanwhile).
  state_->buf.clear();
  state_->buf.shrink_to_fit();
  beast::error_code ec;
  if (tls_ && !brokenOff_) tls_->SendClose();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const Clock::time_point deadline = Clock::now() + kLingerTime;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    state_->buf.consume(state_->buf.size());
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

// Not a coroutine itself: the plain path pays no frame for the TLS one.
Task<Error> ServerConn::WriteAll(std::span<const asio::const_buffer> bufs) {
  return tls_ ? tlsWriteAll(bufs) : plainWriteAll(bufs);
}

std::optional<Error> ServerConn::TryWriteAll(std::span<const asio::const_buffer> bufs, std::size_t& sent) {
  sent = 0;
  if (tls_ || handedOver_) return std::nullopt;
  // Usually the socket takes it all at once; only the rest waits for room.
  beast::error_code ec;
  sent = asio::write(socket_, bufs, ec);
  if (ec == asio::error::would_block) return std::nullopt;
  if (ec) return Error::New("write: " + SystemErrorText(ec));
  return Error();
}

Task<Error> ServerConn::WriteRest(std::span<const asio::const_buffer> bufs, std::size_t sent) {
  if (tls_) co_return co_await tlsWriteAll(bufs);  // TryWriteAll sends nothing over TLS
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(bufs);
  rest.consume(sent);
  auto [ec, n] = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::New("write: " + SystemErrorText(ec));
  co_return Error();
}

Task<Error> ServerConn::plainWriteAll(std::span<const asio::const_buffer> bufs) {
  std::size_t sent = 0;
  std::optional<Error> now = TryWriteAll(bufs, sent);
  if (now) co_return std::move(*now);
  co_return co_await WriteRest(bufs, sent);
}

void ServerConn::HandOver() {
  handedOver_ = true;
  reading_ = false;
  ctx_.deadlines.Remove(*this);
  beast::error_code ec;
  // The handler reads the socket itself now, and sees the client's end itself.
  ctx_.watchList.Remove(watchSlot_);
  stopWatch();
  if (!tls_) socket_.non_blocking(false, ec);  // the handler's own synchronous calls would fail otherwise
}

void ServerConn::BodyDone() {
  if (inHandler_) ctx_.watchList.Add(*this, watchSlot_);
}

void ServerConn::WatchClient() {
  ctx_.watchList.Remove(watchSlot_);
  if (!inHandler_ || handedOver_ || state_->writer.hijacked()) return;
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
  if (!inHandler_ || handedOver_ || state_->writer.hijacked() || clientGone_) return;
  clientGone_ = true;
  cancelHandler();
}

void ServerConn::cancelHandler() {
  cancel_.emit(asio::cancellation_type::terminal);
  // Only the operation waited on now is cancelled. It may be one that ignores
  // cancellation (a hop to another thread, a name lookup), so while the
  // handler runs this repeats at every tick.
  ctx_.watchList.AddNext(*this, watchSlot_);
}

Task<ServerConn::ReadResult> ServerConn::readMoreUntil(Clock::time_point deadline) {
  std::size_t room = state_->buf.capacity() - state_->buf.size();
  std::size_t want = room >= kMinRoom ? room : std::max(kReadChunk, state_->buf.size());
  auto space = state_->buf.prepare(want);
  ReadResult r = co_await readUntil(space, deadline);
  state_->buf.commit(r.n);
  co_return r;
}

ServerConn::ReadResult ServerConn::tlsRead(asio::mutable_buffer b) {
  TlsConnection::Io io = tls_->Read(b.data(), b.size());
  if (tls_->drained()) SocketReadiness::MarkDrained(socket_);
  switch (io.status) {
    case TlsConnection::Status::ok:
      return {{}, io.n};
    case TlsConnection::Status::wantRead:
    case TlsConnection::Status::wantWrite:
      return {asio::error::would_block, 0};
    case TlsConnection::Status::closed:
      return {asio::error::eof, 0};
    case TlsConnection::Status::failed:
      break;
  }
  return {asio::error::connection_aborted, 0};
}

Task<Error> ServerConn::tlsWriteAll(std::span<const asio::const_buffer> bufs) {
  // Header and body leave as one record where they fit in one write.
  static constexpr std::size_t kCoalesce = 16 * 1024;
  thread_local std::string scratch;
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  std::string kept;  // the rest of scratch, once this coroutine has to wait
  std::span<const asio::const_buffer> parts = bufs;
  asio::const_buffer joined;
  if (bufs.size() > 1 && total <= kCoalesce) {
    scratch.clear();
    for (const auto& b : bufs) scratch.append(static_cast<const char*>(b.data()), b.size());
    joined = asio::const_buffer(scratch.data(), scratch.size());
    parts = {&joined, 1};
  }
  for (asio::const_buffer part : parts) {
    auto p = static_cast<const char*>(part.data());
    std::size_t left = part.size();
    while (left > 0) {
      if (handedOver_) co_return Error::New("write: connection taken over");
      TlsConnection::Io io = tls_->Write(p, left);
      if (io.status == TlsConnection::Status::ok) {
        p += io.n;
        left -= io.n;
        continue;
      }
      if (io.status != TlsConnection::Status::wantWrite && io.status != TlsConnection::Status::wantRead)
        co_return Error::New("write: TLS connection broken");
      if (part.data() == joined.data() && kept.empty() && joined.size() > 0) {
        // Other connections of this thread use scratch while this one waits.
        kept.assign(p, left);
        p = kept.data();
      }
      const auto wait = io.status == TlsConnection::Status::wantWrite ? asio::ip::tcp::socket::wait_write
                                                                       : asio::ip::tcp::socket::wait_read;
      auto [ec] = co_await socket_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::New("write: " + SystemErrorText(ec));
    }
  }
  co_return Error();
}

Task<ServerConn::ReadResult> ServerConn::readUntil(asio::mutable_buffer b, Clock::time_point deadline) {
  timedOut_ = false;
  return tls_ ? tlsReadUntil(b, deadline) : plainReadUntil(b, deadline);
}

Task<ServerConn::ReadResult> ServerConn::tlsReadUntil(asio::mutable_buffer b, Clock::time_point deadline) {
  for (;;) {
    ReadResult r = tlsRead(b);
    if (r.ec != asio::error::would_block) co_return r;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return ReadResult{beast::error::timeout, 0};
    beginRead(deadline);
    // Stopped on a write (what OpenSSL had to send first): wait for room instead.
    const auto wait = tls_->drained() || !tls_->readBlocked() ? asio::ip::tcp::socket::wait_read
                                                               : asio::ip::tcp::socket::wait_write;
    auto [ec] = co_await socket_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    reading_ = false;
    if (ec) co_return ReadResult{timedOut_ ? beast::error::timeout : ec, 0};
  }
}

Task<ServerConn::ReadResult> ServerConn::plainReadUntil(asio::mutable_buffer b, Clock::time_point deadline) {
  // The socket is non-blocking (until handed over): what is already there is
  // taken without a round through the I/O context and without touching the timer.
  if (!handedOver_) {
    beast::error_code syncEc;
    std::size_t got = socket_.read_some(b, syncEc);
    // Drained: the read below, like the wait for the next request, then waits
    // for the next event without trying the socket first.
    if (syncEc == asio::error::would_block || (!syncEc && got < b.size())) SocketReadiness::MarkDrained(socket_);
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
  ctx_.deadlines.Set(*this, deadline);
}

void ServerConn::onReadDeadline() {
  if (!reading_ || handedOver_) return;
  if (Clock::now() >= readDeadline_) {
    timedOut_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the read fails; a handler may still answer
    return;
  }
  ctx_.deadlines.Set(*this, readDeadline_);
}

}  // namespace velmo::net
