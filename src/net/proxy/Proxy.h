#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "base/Result.h"
#include "net/http/Handler.h"
#include "net/proxy/ReverseProxy.h"
#include "net/client/Transport.h"
#include "net/proxy/Upstream.h"

namespace velmo::net {

// Tells where a request goes. The plain form must not block (it runs on an
// I/O thread); the coroutine form may await slow work done elsewhere.
using ResolveFunc = std::function<Result<Upstream>(const net::Request&)>;
using ResolveTask = std::function<net::Task<Result<Upstream>>(const net::Request&)>;

// The forwarding handler. For each request:
//  1. A body without a positive declared length (chunked) is read in full, at
//     most bodyLimit bytes (exactly bodyLimit is accepted), and sent on with
//     its length declared (past 1 MiB it waits in an unlinked temporary file
//     in TMPDIR, not in memory). Beyond the limit: 413 "read request body: http:
//     request body too large"; any other read failure: 413 "read request body:
//     " and the error. Bodies of declared length stream through unbuffered.
//  2. resolve; a failure answers 502 "bad upstream: " and the error.
//  3. proxyFor(target, token, prefix) serves it.
// It keeps only its three inputs: building one per request is cheap.
net::HandlerPtr NewProxy(std::string prefix, std::int64_t bodyLimit, ResolveFunc resolve);
net::HandlerPtr NewProxy(std::string prefix, std::int64_t bodyLimit, ResolveTask resolve);

// What the forwarding handler does for a request whose upstream is already
// known (a managed backend): step 1 (body buffering), then step 3 through the
// cached proxy. No handler, no resolve step, nothing made per request.
net::Task<void> Forward(net::ResponseWriter& w, net::Request& r, const std::string& prefix, std::int64_t bodyLimit,
                        const Upstream& up);

// The reverse proxy for target and token from the process-wide cache, made on
// first use. Its rewrite sends the request to the target's scheme and
// host:port (with that as Host), puts the target's query before the incoming
// one, removes prefix once from the start of the decoded path ("/" when
// nothing remains) and sends the path in its standard escaping, sets the
// X-Forwarded-For/-Host/-Proto fields and, for a non-empty token,
// "Authorization: Bearer <token>". The cache key is the target's text, "|",
// the token: the prefix is bound at creation, so a later call with another
// prefix gets the proxy made with the first. Safe to call concurrently;
// lookups take no lock.
std::shared_ptr<net::ReverseProxy> proxyFor(boost::urls::url_view target, std::string_view token,
                                            std::string_view prefix);

// Forgets the cached proxy for target (its text, as in proxyFor) and token:
// the backend behind it is gone, and a restarted one has a new token. The
// transport's idle connections to its address are closed with it.
void dropProxy(std::string_view target, std::string_view token);
// How many proxies the cache holds.
std::size_t proxyCacheSize();

// The one transport shared by every cached proxy: persistent connections to
// the backends, reused across requests and proxies.
const std::shared_ptr<net::Transport>& proxyTransport();

}  // namespace velmo::net
