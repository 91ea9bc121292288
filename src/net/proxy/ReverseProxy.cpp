#include "net/proxy/ReverseProxy.h"

#include "base/Logger.h"
#include "net/client/ClientRequest.h"
#include "net/proxy/Backend.h"
#include "net/proxy/ProxyHeaders.h"
#include "net/proxy/ProxyQuery.h"
#include "net/proxy/ProxyRelay.h"
#include "net/url/Url.h"

namespace velmo::net {
namespace {

ClientRequest outgoing(ProxyRequest& pr, Request& in) {
  ClientRequest out;
  out.method = std::move(pr.method);
  out.endpoint = pr.endpoint;
  out.scheme = std::move(pr.scheme);
  out.address = std::move(pr.host);
  out.target = EscapedPath(pr.path, pr.rawPath);
  if (out.target.empty()) out.target.push_back('/');
  if (!pr.rawQuery.empty()) {
    out.target.push_back('?');
    out.target.append(pr.rawQuery);
  }
  out.host = std::move(pr.hostHeader);
  out.fieldsOf = &pr.header;  // pr outlives the round trip
  if (in.chunked) {
    out.contentLength = -1;
  } else {
    out.contentLength = in.contentLength > 0 ? in.contentLength : 0;
  }
  out.body = in.body;
  return out;
}

// Ends a relay whose answer broke off: the client must see a broken answer,
// never a short one that looks complete. A take-over asked for after the
// header went out makes the server drop the connection instead of finishing
// the answer (no last chunk); before that, the connection is simply dropped.
void abortClient(ResponseWriter& w) { (void)w.Hijack(); }

// What every relay starts with: the client may have left while an earlier
// layer waited on something that cannot be cancelled (a backend start), and
// the outgoing request takes the incoming one's end-to-end fields (less what
// the scrub, when given, keeps back). False: the
// client is gone and there is nothing to ask. The path is left to the caller.
bool begin(ResponseWriter& w, Request& r, ProxyRequest& pr, std::string& upgrade, const RequestScrub* scrub) {
  if (r.ClientGone()) {
    abortClient(w);
    return false;
  }
  pr.method = r.method;
  pr.rawQuery = CleanQueryParams(r.rawQuery);
  pr.hostHeader = r.host;
  // The client's own forwarding fields are not believed; Host travels as hostHeader.
  AddEndToEndHeaders(r.header, pr.header,
                     {"Host", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}, scrub);
  if (HeaderHasToken(r.header, http::field::te, "trailers")) pr.header.set(http::field::te, "trailers");
  upgrade = UpgradeType(r.header);
  if (!upgrade.empty()) {
    pr.header.set(http::field::connection, "Upgrade");
    pr.header.set(http::field::upgrade, upgrade);
  }
  return true;
}

void answerBadGateway(ResponseWriter& w, ProxyStats* stats) {
  if (w.WroteHeader()) return;
  w.WriteHeader(502);
  if (stats) stats->errors.Add();
}

// One proxied request in one coroutine frame: the outgoing request is made,
// rewritten (by backend, or else by rewrite), sent, and the answer relayed.
Task<void> proxyOne(ResponseWriter& w, Request& r, const Backend* backend, std::string_view prefix,
                    const ReverseProxy::Rewrite* rewrite, Transport& transport, ProxyStats* stats,
                    const RequestScrub* scrub) {
  // Under way, the exchange keeps its backend in use; its end starts the idle time.
  std::optional<UseMeter::Scope> use;
  if (backend != nullptr) use.emplace(backend->use());
  ProxyRequest pr{r};
  std::string upgrade;
  if (!begin(w, r, pr, upgrade, scrub)) co_return;
  if (backend != nullptr) {
    backend->Rewrite(pr, prefix);
  } else {
    pr.path = r.path;
    pr.rawPath = r.rawPath;
    (*rewrite)(pr);
  }
  ClientRequest out = outgoing(pr, r);
  ProxyRelay relay(w, std::move(upgrade), backend, r.session);
  if (r.notes != nullptr) relay.TimeHead(*r.notes, backend != nullptr ? backend->clock() : SystemClock());
  RoundTripResult res = co_await transport.RoundTrip(out, relay);
  if (r.ClientGone()) {
    // The round trip was cancelled and its backend connection closed (a failed
    // exchange never goes back to the pool). Nobody reads the answer, and a
    // client leaving a long poll or an event stream is routine: no log line.
    abortClient(w);
    co_return;
  }
  switch (res.stage) {
    case RoundTripStage::None:
      co_return;
    case RoundTripStage::Request:
      logger::Printf("http: proxy error: {}", res.err.Text());
      answerBadGateway(w, stats);
      co_return;
    case RoundTripStage::ResponseBody:
      logger::Printf("http: proxy read error during body copy: {}", res.err.Text());
      abortClient(w);
      co_return;
    case RoundTripStage::Sink:
      if (relay.upgradeError() && !relay.hijacked()) {
        logger::Printf("http: proxy error: {}", relay.upgradeError().Text());
        answerBadGateway(w, stats);
        co_return;
      }
      // The client went away (or the joined connection ended badly): nothing to tell it.
      if (!relay.hijacked()) abortClient(w);
      co_return;
  }
}

}  // namespace

ReverseProxy::ReverseProxy(Rewrite rewrite, std::shared_ptr<Transport> transport)
    : rewrite_(std::move(rewrite)), transport_(std::move(transport)) {}

// Neither is a coroutine: each goes straight on to proxyOne's.
Task<void> ReverseProxy::Serve(ResponseWriter& w, Request& r) {
  return proxyOne(w, r, nullptr, {}, &rewrite_, *transport_, nullptr, nullptr);
}

Task<void> ReverseProxy::ServeBackend(ResponseWriter& w, Request& r, const Backend& backend, std::string_view prefix,
                                      ProxyStats* stats, const RequestScrub* scrub) {
  return proxyOne(w, r, &backend, prefix, nullptr, backend.transport(), stats, scrub);
}

}  // namespace velmo::net
