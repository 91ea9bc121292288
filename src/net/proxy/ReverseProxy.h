#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "net/http/Handler.h"
#include "net/proxy/ProxyRequest.h"
#include "net/proxy/ProxyStats.h"
#include "net/client/Transport.h"

namespace velmo::net {

class Backend;
class RequestScrub;

// An HTTP reverse proxy: relays each request it serves to the destination its
// rewrite step chooses, over a shared Transport, and relays the answer back.
//
// Request: hop-by-hop fields (and those the Connection header names) are not
// sent, except "Te: trailers" and, for a protocol upgrade, "Connection:
// Upgrade" with its Upgrade field; the body streams as it arrives.
// Answer: status, end-to-end header fields added to those already set on the
// writer, body pieces flushed to the client as soon as the backend delivers
// them (Content-Length passed on when the backend declared one), trailers.
// A 101 answer takes over the client connection and joins it with the
// backend's both ways until either side closes.
// Failures: no answer from the backend gives 502 with an empty body and a log
// line "http: proxy error: <error>"; a backend body that breaks off after the
// answer started cuts the client connection off and logs one line. A client
// that goes away ends the relay, also while the backend is silent (the server
// cancels the handler): the backend connection is then closed, nothing logged.
class ReverseProxy final : public Handler {
 public:
  using Rewrite = std::function<void(ProxyRequest&)>;

  ReverseProxy(Rewrite rewrite, std::shared_ptr<Transport> transport);

  Task<void> Serve(ResponseWriter& w, Request& r) override;

  // The same relay to a Backend, whose Rewrite takes the place of a rewrite
  // function (prefix: what it removes from the path), over its transport;
  // stats, when given, counts its 502 answers; scrub, when given, names the
  // fields and cookies that are not sent on.
  static Task<void> ServeBackend(ResponseWriter& w, Request& r, const Backend& backend, std::string_view prefix,
                                 ProxyStats* stats = nullptr, const RequestScrub* scrub = nullptr);

 private:
  Rewrite rewrite_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace velmo::net
