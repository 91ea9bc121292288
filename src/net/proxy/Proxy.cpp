#include "net/proxy/Proxy.h"

#include <limits>
#include <optional>
#include <utility>

#include "net/http/ErrorResponse.h"
#include "net/proxy/BufferedBody.h"
#include "net/proxy/ForwardingHandler.h"
#include "net/proxy/ReverseProxy.h"

namespace velmo::net {
namespace {

const Error& errBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

// Reads the whole body, at most limit bytes. One byte more fails.
net::Task<Error> readBody(net::Request& r, std::int64_t limit, BufferedBody& into) {
  const std::int64_t cap = limit < std::numeric_limits<std::int64_t>::max() ? limit + 1 : limit;
  for (;;) {
    std::int64_t room = cap - into.size();
    if (room <= 0) co_return errBodyTooLarge();
    net::asio::mutable_buffer buf = into.Prepare(static_cast<std::size_t>(room));
    Result<std::size_t> n = co_await r.body->Read(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error();
    if (Error err = into.Commit(*n)) co_return err;
    if (into.size() > limit) co_return errBodyTooLarge();
  }
}

// A body without a positive declared length is read in full (at most limit
// bytes) before it is sent on; true when the request has such a body.
bool needsBuffering(const net::Request& r) { return r.HasBody() && r.contentLength <= 0; }

// Reads such a body into body and makes copy the request to forward, with the
// length declared; the request as the handler got it stays untouched. False:
// the body could not be read and the 413 is answered.
net::Task<bool> bufferBody(net::ResponseWriter& w, net::Request& r, std::int64_t limit, BufferedBody& body,
                           std::optional<net::Request>& copy) {
  if (Error err = co_await readBody(r, limit, body)) {
    Error answer = Error::Wrap(ErrorKind::TooLarge, "read request body", std::move(err));
    co_await net::ErrorAnswer(w, std::move(answer));
    co_return false;
  }
  copy.emplace(r);
  copy->body = &body;
  copy->contentLength = body.size();
  copy->chunked = false;
  copy->header.erase(net::http::field::transfer_encoding);
  copy->header.set(net::http::field::content_length, std::to_string(body.size()));
  co_return true;
}

}  // namespace

const std::shared_ptr<net::Transport>& proxyTransport() {
  static const std::shared_ptr<net::Transport> transport = std::make_shared<net::Transport>();
  return transport;
}

namespace {

net::Task<void> forwardBuffered(net::ResponseWriter& w, net::Request& r, const std::string& prefix,
                                std::int64_t bodyLimit, const Backend& backend, ProxyStats* stats,
                                const RequestScrub* scrub, SpillBudget::Account spill) {
  // The body's reading is use of the backend too (a slow upload).
  UseMeter::Scope use(backend.use());
  std::optional<net::Request> buffered;
  BufferedBody body(BufferedBody::kSpillThreshold, {}, spill);
  const bool read = co_await bufferBody(w, r, bodyLimit, body, buffered);
  if (!read) {
    if (stats) stats->bodiesRefused.Add();
    co_return;
  }
  co_await ReverseProxy::ServeBackend(w, *buffered, backend, prefix, stats, scrub);
}

}  // namespace

// Not a coroutine: the usual request, with no body to read first, goes
// straight on to the proxy's coroutine.
net::Task<void> Forward(net::ResponseWriter& w, net::Request& r, const std::string& prefix, std::int64_t bodyLimit,
                        const Backend& backend, ProxyStats* stats, const RequestScrub* scrub,
                        SpillBudget::Account spill) {
  if (!needsBuffering(r)) return ReverseProxy::ServeBackend(w, r, backend, prefix, stats, scrub);
  return forwardBuffered(w, r, prefix, bodyLimit, backend, stats, scrub, spill);
}

net::HandlerPtr NewProxy(std::string prefix, std::int64_t bodyLimit, std::shared_ptr<const Backend> backend,
                         ProxyStats* stats, std::shared_ptr<const RequestScrub> scrub,
                         std::shared_ptr<SpillBudget> spill) {
  return std::make_shared<ForwardingHandler>(std::move(prefix), bodyLimit, std::move(backend), stats,
                                             std::move(scrub), std::move(spill));
}

}  // namespace velmo::net
