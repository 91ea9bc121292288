#include "net/client/Transport.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/parallel_group.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/Result.h"
#include "net/runtime/Blocking.h"
#include "net/http/HttpToken.h"
#include "net/client/IdlePool.h"
#include "net/client/Endpoint.h"
#include "net/server/ReadBuffer.h"
#include "net/client/ResponseParser.h"
#include "net/client/TlsClientContext.h"
#include "net/runtime/SocketReadiness.h"

namespace velmo::net {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderReadSize = 4096;
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kRequestBodyBuffer = 64 * 1024;

std::atomic<std::uint64_t> nextTransportId{1};

Result<tcp::socket> openSocket(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  // Opened here rather than by Asio so that it is close-on-exec from the start:
  // backends are spawned by this process.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return Error::New(fmt::format("socket: {}", std::system_category().message(errno)));
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::New(fmt::format("socket: {}", ec.message()));
  }
  return s;
}

Task<Result<PooledConnPtr>> dial(const asio::any_io_executor& ex, const Endpoint& dest) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address ip = asio::ip::make_address(dest.host(), ec);
  if (!ec) {
    endpoints.emplace_back(ip, dest.port());
  } else {
    tcp::resolver resolver(ex);
    const std::string port = std::to_string(dest.port());
    auto [rec, results] = co_await resolver.async_resolve(dest.host(), port, tcp::resolver::numeric_service, kAwait);
    if (rec) co_return Error::New(fmt::format("dial tcp: lookup {}: {}", dest.host(), rec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return Error::New(fmt::format("dial tcp: lookup {}: no such host", dest.host()));
  }
  Error last;
  for (const tcp::endpoint& ep : endpoints) {
    Result<tcp::socket> s = openSocket(ex, ep);
    if (!s) {
      last = s.error();
      continue;
    }
    auto [cec] = co_await s->async_connect(ep, kAwait);
    if (cec) {
      std::string where = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                               : fmt::format("{}:{}", ep.address().to_string(), ep.port());
      last = Error::New(fmt::format("dial tcp {}: {}", where, cec.message()));
      if (cec == asio::error::operation_aborted) break;  // cancelled: no other address either
      continue;
    }
    // The connect left the socket registered for write readiness for good, so
    // the acknowledgement of every request sent on it would wake the reactor.
    // Registered anew it is watched for reads only, until a write has to wait.
    tcp::socket conn(ex);
    int fd = s->release(ec);
    if (ec) {
      last = Error::New(fmt::format("socket: {}", ec.message()));
      continue;
    }
    conn.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = Error::New(fmt::format("socket: {}", ec.message()));
      continue;
    }
    conn.set_option(tcp::no_delay(true), ec);
    conn.non_blocking(true, ec);  // writeAll tries a plain send first
    co_return std::make_shared<PooledConn>(std::move(conn));
  }
  co_return last;
}


bool validTarget(std::string_view t) {
  if (t.empty()) return false;
  bool bad = false;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    bad |= (u <= 0x20) | (u == 0x7f);
  }
  return !bad;
}

// Copies s to p and returns the end; the head is sized before it is written.
char* put(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());  // an empty view may have no data pointer
  return p + s.size();
}

bool methodMayHaveBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

bool idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

bool headerHasToken(const Headers& h, http::field name, std::string_view token) {
  for (auto it = h.find(name); it != h.end() && it->name() == name; ++it) {
    for (auto part : http::token_list(it->value()))
      if (beast::iequals(part, token)) return true;
  }
  return false;
}

// defaultHost: the Host value when the request sets none.
Result<std::string> serializeHead(const ClientRequest& req, const std::string& defaultHost) {
  if (!IsToken(req.method)) return Error::New(fmt::format("invalid method \"{}\"", req.method));
  if (!validTarget(req.target)) return Error::New(fmt::format("invalid request target \"{}\"", req.target));
  const std::string& host = req.host.empty() ? defaultHost : req.host;
  if (!IsSafeFieldValue(host)) return Error::New("invalid Host header");
  auto skipped = [](http::field name) {
    return name == http::field::host || name == http::field::content_length || name == http::field::transfer_encoding;
  };
  constexpr std::string_view kVersionHost = " HTTP/1.1\r\nHost: ";
  // Sized first, then written in one pass: no growth, no check per piece.
  std::size_t size = req.method.size() + 1 + req.target.size() + kVersionHost.size() + host.size() + 2;
  for (const auto& f : req.Fields()) {
    if (skipped(f.name())) continue;
    std::string_view n = f.name_string();
    std::string_view v = f.value();
    // A name with a field constant is a known token.
    if (f.name() == http::field::unknown && !IsToken(n))
      return Error::New(fmt::format("invalid header field name \"{}\"", n));
    if (!f.clean() && !IsSafeFieldValue(v))
      return Error::New(fmt::format("invalid header field value for \"{}\"", n));
    size += n.size() + v.size() + 4;
  }
  char number[24];
  std::string_view framing;  // the framing field's name and ": ", then number
  std::string_view count;
  if (req.contentLength > 0) {
    framing = "Content-Length: ";
    auto r = std::to_chars(number, number + sizeof number, req.contentLength);
    count = std::string_view(number, static_cast<std::size_t>(r.ptr - number));
  } else if (req.contentLength < 0) {
    framing = "Transfer-Encoding: chunked";
  } else if (methodMayHaveBody(req.method)) {
    framing = "Content-Length: 0";
  }
  if (!framing.empty()) size += framing.size() + count.size() + 2;
  size += 2;

  std::string out;
  out.resize(size);
  char* p = out.data();
  p = put(p, req.method);
  *p++ = ' ';
  p = put(p, req.target);
  p = put(p, kVersionHost);
  p = put(p, host);
  p = put(p, "\r\n");
  for (const auto& f : req.Fields()) {
    if (skipped(f.name())) continue;
    p = put(p, f.name_string());
    p = put(p, ": ");
    p = put(p, f.value());
    p = put(p, "\r\n");
  }
  if (!framing.empty()) {
    p = put(p, framing);
    p = put(p, count);
    p = put(p, "\r\n");
  }
  p = put(p, "\r\n");
  return out;
}

std::string eofText(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("unexpected EOF") : ec.message();
}

// One request on one connection; Stream is the connection's socket or its TLS stream.
template <class Stream>
struct Exchange {
  PooledConn& conn;
  Stream& stream;
  ClientRequest& req;
  ResponseSink& sink;
  bool reused = false;

  // Request body.
  bool bodyDone = false;   // sent in full
  bool bodyTaken = false;  // some of it was read from the body reader
  Error clientBodyErr;     // reading the request body failed

  // Answer.
  RoundTripResult result;
  bool answered = false;   // the exchange is over on the answer side
  bool gotByte = false;    // the upstream sent something
  bool retriable = false;  // failed in a way that allows sending again on a new connection
  bool headUnsent = false; // writing the request head failed
  bool reusable = false;

  void closeConn() {
    boost::system::error_code ignored;
    conn.sock.close(ignored);
  }
};

// Writes all of data. Most writes fit the socket buffer at once: a plain
// non-blocking send then spares the asynchronous machinery; the rest, if any,
// goes the asynchronous way.
Task<boost::system::error_code> writeAll(tcp::socket& sock, asio::const_buffer data) {
  boost::system::error_code ec;
  std::size_t n = sock.write_some(data, ec);
  if (n == data.size()) co_return boost::system::error_code();
  if (ec && ec != asio::error::would_block) co_return ec;
  data += n;
  auto [aec, written] = co_await asio::async_write(sock, data, kAwait);
  co_return aec;
}

// TLS has no safe synchronous write on a non-blocking socket: a record cut
// off by "would block" could not be resumed.
Task<boost::system::error_code> writeAll(TlsStream& tls, asio::const_buffer data) {
  auto [ec, written] = co_await asio::async_write(tls, data, kAwait);
  co_return ec;
}

template <class Stream>
Task<int> sendBody(Exchange<Stream>& x) {
  const bool chunked = x.req.contentLength < 0;
  std::int64_t left = x.req.contentLength;
  // Room for a chunk-size line ahead of the data and the CRLF after it.
  constexpr std::size_t kFrame = 18;
  std::unique_ptr<char[]> buf(new char[kRequestBodyBuffer + kFrame + 2]);
  char* data = buf.get() + kFrame;
  for (;;) {
    if (x.answered) co_return 0;
    std::size_t want = kRequestBodyBuffer;
    if (!chunked) {
      if (left == 0) break;
      want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    }
    Result<std::size_t> got = co_await x.req.body->Read(asio::buffer(data, want));
    if (!got) {
      x.clientBodyErr = got.error();
      x.closeConn();  // ends the upstream side of the exchange
      co_return 0;
    }
    std::size_t n = *got;
    if (n > 0) x.bodyTaken = true;
    if (x.answered) co_return 0;
    if (n == 0) {
      if (!chunked) {
        x.clientBodyErr = Error::New(fmt::format("request body ended after {} of {} bytes",
                                                 x.req.contentLength - left, x.req.contentLength));
        x.closeConn();
        co_return 0;
      }
      static constexpr std::string_view kLast = "0\r\n\r\n";
      boost::system::error_code ec = co_await writeAll(x.stream, asio::buffer(kLast.data(), kLast.size()));
      if (!ec) x.bodyDone = true;
      co_return 0;
    }
    const char* from = data;
    std::size_t len = n;
    if (chunked) {
      char head[kFrame];
      auto r = std::to_chars(head, head + sizeof head, n, 16);
      std::size_t headLen = static_cast<std::size_t>(r.ptr - head);
      head[headLen++] = '\r';
      head[headLen++] = '\n';
      from = data - headLen;
      std::copy(head, head + headLen, const_cast<char*>(from));
      data[n] = '\r';
      data[n + 1] = '\n';
      len = headLen + n + 2;
    }
    boost::system::error_code ec = co_await writeAll(x.stream, asio::buffer(from, len));
    // The upstream stopped reading: its answer (maybe an early error) still counts.
    if (ec) co_return 0;
    if (!chunked) left -= static_cast<std::int64_t>(n);
  }
  x.bodyDone = true;
  co_return 0;
}

template <class Stream>
void fail(Exchange<Stream>& x, RoundTripStage stage, Error err) {
  x.result.stage = stage;
  x.result.err = std::move(err);
}

// The answer is complete: trailers to the sink, then the verdict on the connection.
template <class Stream>
void answerEnded(Exchange<Stream>& x, ResponseParser& p, Error e) {
  x.answered = true;
  if (e) {
    fail(x, RoundTripStage::Sink, std::move(e));
    return;
  }
  x.reusable = p.keep_alive();
}

// The end through the sink's waiting call, after endAnswerNow said false.
template <class Stream>
Task<int> endAnswer(Exchange<Stream>& x, ResponseParser& p) {
  Error e = co_await x.sink.End(p.trailer);
  answerEnded(x, p, std::move(e));
  co_return 1;
}

// The end without a coroutine frame when the sink takes it at once; false:
// the caller must co_await endAnswer.
template <class Stream>
bool endAnswerNow(Exchange<Stream>& x, ResponseParser& p) {
  std::optional<Error> now = x.sink.TryEnd(p.trailer);
  if (!now) return false;
  answerEnded(x, p, std::move(*now));
  return true;
}

template <class Stream>
Task<int> receive(Exchange<Stream>& x) {
  const bool head = x.req.method == "HEAD";
  ReadBuffer buf;
  std::optional<ResponseParser> p;
  p.emplace(head);
  bool delivered = false;  // the sink has the header
  std::size_t readSize = kHeaderReadSize;
  bool lastReadShort = false;  // the latest read took less than it had room for

  for (;;) {
    if (buf.size() > 0) {
      beast::error_code ec;
      // The parser's views point into buf: nothing is consumed until the sink had them.
      std::size_t n = p->put(buf.data(), ec);
      if (ec == http::error::need_more) ec = {};
      if (ec) {
        x.answered = true;
        fail(x, delivered ? RoundTripStage::ResponseBody : RoundTripStage::Request,
             Error::New(fmt::format("malformed HTTP response: {}", ec.message())));
        co_return 1;
      }
      if (!delivered && p->is_header_done()) {
        if (p->status >= 100 && p->status < 200 && p->status != 101) {
          // Interim answer (100 Continue, 103 Early Hints): the final one follows.
          buf.consume(n);
          p.emplace(head);
          continue;
        }
        ResponseHead rh{p->status, p->reason, p->fields, p->is_done() && p->pieces.empty(),
                        p->content_length().has_value(), !p->pieces.empty()};
        if (p->status == 101) {
          x.answered = true;
          if (!x.bodyDone && x.req.contentLength != 0) {
            fail(x, RoundTripStage::Request, Error::New("protocol switch before the request body was sent"));
            co_return 1;
          }
          if constexpr (std::is_same_v<Stream, tcp::socket>) {
            asio::const_buffer rest = buf.data();
            rest += n;
            Error e = co_await x.sink.Upgrade(rh, x.conn.sock, rest);
            if (e) fail(x, RoundTripStage::Sink, std::move(e));
          } else {
            // Joining a client connection with a TLS one is not built: the
            // answer is an error rather than a half-working switch.
            fail(x, RoundTripStage::Request,
                 Error::New("upstream switched protocols, which is not supported over TLS to the upstream"));
          }
          co_return 1;
        }
        std::optional<Error> headerNow = x.sink.TryHeader(rh);
        Error headerErr;
        if (headerNow) {
          headerErr = std::move(*headerNow);
        } else {
          headerErr = co_await x.sink.Header(rh);
        }
        if (headerErr) {
          x.answered = true;
          fail(x, RoundTripStage::Sink, std::move(headerErr));
          co_return 1;
        }
        delivered = true;
        readSize = kBodyReadSize;
      }
      const bool done = p->is_done();
      if (delivered && !p->pieces.empty()) {
        std::optional<Error> bodyNow = x.sink.TryBody(p->pieces, done);
        Error e;
        if (bodyNow) {
          e = std::move(*bodyNow);
        } else {
          e = co_await x.sink.Body(p->pieces, done);
        }
        p->pieces.clear();
        if (e) {
          x.answered = true;
          fail(x, RoundTripStage::Sink, std::move(e));
          co_return 1;
        }
      }
      if (done) {
        if (!endAnswerNow(x, *p)) co_await endAnswer(x, *p);
        buf.consume(n);
        if (buf.size() > 0) x.reusable = false;  // bytes nobody asked for
        // The answer ended with a read that took all there was: the pool may
        // hand the connection to a retriable request without a look, until an
        // event says that something came. (Not before the answer's end: a
        // read then waits for the next event, and an end of stream that came
        // with these bytes brings none.)
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
          if (lastReadShort && buf.size() == 0) SocketReadiness::MarkDrained(x.stream);
        }
        co_return 1;
      }
      buf.consume(n);
      if (n > 0 && buf.size() > 0) continue;
    }
    auto [ec, got] = co_await x.stream.async_read_some(buf.prepare(readSize), kAwait);
    buf.commit(got);
    if (got > 0) x.gotByte = true;
    lastReadShort = !ec && got < readSize;
    if (ec) {
      if (got > 0) continue;  // parse what came first; the error shows again on the next read
      if (ec == asio::error::eof && delivered && p->need_eof()) {
        beast::error_code eec;
        p->put_eof(eec);
        if (!eec) {
          if (!endAnswerNow(x, *p)) co_await endAnswer(x, *p);
          co_return 1;
        }
      }
      x.answered = true;
      if (x.clientBodyErr) {
        fail(x, delivered ? RoundTripStage::ResponseBody : RoundTripStage::Request, x.clientBodyErr);
      } else if (delivered) {
        fail(x, RoundTripStage::ResponseBody, Error::New(eofText(ec)));
      } else {
        x.retriable = x.reused && !x.gotByte &&
                      (ec == asio::error::eof || ec == asio::error::connection_reset ||
                       ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated);
        fail(x, RoundTripStage::Request,
             Error::New(x.gotByte || !x.reused ? fmt::format("reading response header: {}", eofText(ec))
                                               : fmt::format("connection closed by upstream: {}", eofText(ec))));
      }
      co_return 1;
    }
  }
}

// Sends the request head, then the body while reading the answer. The first
// `sent` bytes of the head went out already (ec: how that attempt ended).
template <class Stream>
Task<void> runExchange(Exchange<Stream>& x, const std::string& headText, std::size_t sent,
                       boost::system::error_code ec) {
  if (ec == asio::error::would_block) ec = {};
  if (!ec && sent < headText.size()) ec = co_await writeAll(x.stream, asio::buffer(headText) + sent);
  if (ec) {
    // Nothing of the body was taken yet: safe to send again on a new connection
    // (unless the round trip was cancelled).
    x.retriable = x.reused && ec != asio::error::operation_aborted;
    x.headUnsent = true;
    fail(x, RoundTripStage::Request, Error::New(fmt::format("writing request: {}", ec.message())));
    co_return;
  }
  if (x.req.contentLength == 0) {
    x.bodyDone = true;
    co_await receive(x);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // When the answer is complete before the body was sent, the body sender is
  // cancelled: it may be waiting on a client that will never send the rest.
  auto cancelSender = [&x](std::exception_ptr, int which) {
    return which == 1 && !x.bodyDone ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, sendBody(x), asio::deferred),
                                                       asio::co_spawn(ex, receive(x), asio::deferred));
  auto results = co_await group.async_wait(cancelSender, kAwait);
  // Neither side throws by design; a body reader may, once cancelled.
  if (std::get<1>(results)) x.reusable = false;
  if (std::get<3>(results) && x.result.ok()) {
    fail(x, RoundTripStage::Request, Error::New("request exchange failed"));
    x.reusable = false;
  }
}

// Ends a round trip counted by the pool's Take on every way out that gives
// no connection back (a failed dial, an error, a coroutine destroyed).
struct InFlight {
  IdlePool& pool;
  std::uint64_t owner;
  std::uint64_t dest;
  bool open = false;
  InFlight(IdlePool& p, std::uint64_t o, std::uint64_t d) : pool(p), owner(o), dest(d) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (open) pool.Done(owner, dest);
  }
};

// What became of one attempt, once its exchange is over.
struct Verdict {
  RoundTripResult result;
  bool retry = false;  // send again on a new connection
  bool keep = false;   // the connection may carry another request
};

template <class Stream>
Verdict judge(Exchange<Stream>& x, int attempt) {
  Verdict v;
  if (!x.result.ok()) {
    x.closeConn();
    // A kept-alive connection the upstream closed just as it was taken: send
    // again on a new one when the upstream cannot have acted on the request.
    if (x.retriable && attempt == 0 && !x.bodyTaken)
      v.retry = x.headUnsent || (idempotent(x.req.method) && x.req.contentLength == 0);
  } else {
    v.keep = x.reusable && x.bodyDone;
  }
  v.result = std::move(x.result);
  return v;
}

}  // namespace

// The TLS context, made on first use (on a thread of its own: it reads the trust store).
struct Transport::TlsState {
  std::mutex mu;
  std::unique_ptr<TlsClientContext> ctx;
  std::atomic<TlsClientContext*> ready{nullptr};
};

Transport::Transport() : Transport(Options{}) {}

Transport::Transport(Options opts)
    : opts_(opts), id_(nextTransportId.fetch_add(1)), tls_(std::make_unique<TlsState>()) {}

Transport::~Transport() = default;

Task<Result<TlsClientContext*>> Transport::tlsContext() {
  if (TlsClientContext* c = tls_->ready.load(std::memory_order_acquire)) co_return c;
  auto load = [this]() -> Result<TlsClientContext*> {
    std::lock_guard lock(tls_->mu);
    if (!tls_->ctx) {
      Result<std::unique_ptr<TlsClientContext>> made = TlsClientContext::New();
      if (!made) return made.error();
      tls_->ctx = std::move(*made);
      tls_->ready.store(tls_->ctx.get(), std::memory_order_release);
    }
    return tls_->ctx.get();
  };
  co_return co_await RunOnThread(load);
}

const Endpoint& Transport::endpointFor(std::string_view scheme, std::string_view address) {
  std::string key;
  key.reserve(scheme.size() + 1 + address.size());
  key.append(scheme).append(" ").append(address);
  std::lock_guard lock(endpointsMu_);
  auto it = endpoints_.find(key);
  if (it == endpoints_.end()) it = endpoints_.emplace(std::move(key), std::make_unique<Endpoint>(scheme, address)).first;
  return *it->second;
}

const Endpoint* Transport::findEndpoint(std::string_view scheme, std::string_view address) const {
  std::string key;
  key.append(scheme).append(" ").append(address);
  std::lock_guard lock(endpointsMu_);
  auto it = endpoints_.find(key);
  return it == endpoints_.end() ? nullptr : it->second.get();
}

Task<RoundTripResult> Transport::RoundTrip(ClientRequest& req, ResponseSink& sink) {
  // Held by the request's owner, or kept by this transport for good.
  const Endpoint& dest = req.endpoint != nullptr ? *req.endpoint : endpointFor(req.scheme, req.address);
  if (dest.fault()) co_return RoundTripResult{RoundTripStage::Request, dest.fault()};
  const bool tls = dest.tls();
  if (req.contentLength != 0 && req.body == nullptr)
    co_return RoundTripResult{RoundTripStage::Request, Error::New("request body missing")};
  Result<std::string> headText = serializeHead(req, dest.address());
  if (!headText) co_return RoundTripResult{RoundTripStage::Request, headText.error()};

  auto ex = co_await asio::this_coro::executor;
  IdlePool& pool = IdlePool::Of(ex);
  const bool closeAfter = headerHasToken(req.Fields(), http::field::connection, "close");
  TlsClientContext* tlsCtx = nullptr;
  InFlight inFlight{pool, id_, dest.id()};

  for (int attempt = 0;; ++attempt) {
    PooledConnPtr conn;
    if (attempt == 0) {
      conn = pool.Take(id_, dest, idempotent(req.method) && req.contentLength == 0);
      inFlight.open = true;
    }
    const bool reused = conn != nullptr;
    if (!conn) {
      if (tls && tlsCtx == nullptr) {
        Result<TlsClientContext*> c = co_await tlsContext();
        if (!c) co_return RoundTripResult{RoundTripStage::Request, c.error()};
        tlsCtx = *c;
      }
      Result<PooledConnPtr> dialed = co_await dial(ex, dest);
      if (!dialed) co_return RoundTripResult{RoundTripStage::Request, dialed.error()};
      conn = std::move(*dialed);
      if (tls) {
        Error e = co_await tlsCtx->Handshake(*conn, dest.host(), dest.peer());
        if (e) {
          boost::system::error_code ignored;
          conn->sock.close(ignored);
          co_return RoundTripResult{RoundTripStage::Request, std::move(e)};
        }
      }
    }
    Verdict v;
    if (conn->tls) {
      Exchange<TlsStream> x{*conn, *conn->tls, req, sink};
      x.reused = reused;
      co_await runExchange(x, *headText, 0, {});
      v = judge(x, attempt);
    } else {
      Exchange<tcp::socket> x{*conn, conn->sock, req, sink};
      x.reused = reused;
      // The head nearly always fits the socket buffer at once; a request
      // without a body then goes straight to reading the answer.
      boost::system::error_code ec;
      std::size_t sent = conn->sock.write_some(asio::buffer(*headText), ec);
      if (!ec && sent == headText->size() && req.contentLength == 0) {
        x.bodyDone = true;
        co_await receive(x);
      } else {
        co_await runExchange(x, *headText, sent, ec);
      }
      v = judge(x, attempt);
    }
    if (v.retry) continue;
    if (v.result.ok()) {
      if (v.keep && !closeAfter) {
        inFlight.open = false;
        pool.Put(id_, dest, std::move(conn), opts_.maxIdlePerAddress);
      } else {
        boost::system::error_code ignored;
        conn->sock.close(ignored);
      }
    }
    co_return std::move(v.result);
  }
}

std::size_t Transport::IdleConnections(const asio::any_io_executor& ex, std::string_view address,
                                       std::string_view scheme) const {
  const Endpoint* dest = findEndpoint(scheme, address);
  return dest == nullptr ? 0 : IdleConnections(ex, *dest);
}

std::size_t Transport::IdleConnections(const asio::any_io_executor& ex, const Endpoint& dest) const {
  return IdlePool::Of(ex).IdleCount(id_, dest.id());
}

void Transport::CloseIdleConnections(const asio::any_io_executor& ex) { IdlePool::Of(ex).CloseIdle(id_); }

void Transport::Retire(Endpoint& dest) {
  // Marked first: a pool that takes a connection back after its sweep below
  // sees the mark under its own lock and closes the connection instead.
  dest.markRetired();
  IdlePool::CloseIdleEverywhere(id_, dest.id());
}

}  // namespace velmo::net
