#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/client/Transport.h"
#include "net/http/Handler.h"
#include "net/proxy/Backend.h"
#include "net/proxy/ProxyStats.h"
#include "net/proxy/RequestScrub.h"
#include "net/proxy/SpillBudget.h"

namespace velmo::net {

// Forwards a request to a known backend:
//  1. A body without a positive declared length (chunked) is read in full, at
//     most bodyLimit bytes (exactly bodyLimit is accepted), and sent on with
//     its length declared (past 1 MiB it waits in an unlinked temporary file
//     in TMPDIR, not in memory). Beyond the limit: 413 "read request body: http:
//     request body too large"; any other read failure: 413 "read request body:
//     " and the error ("read request body: spill space exhausted" when the
//     file would pass a cap of spill's budget). Bodies of declared length
//     stream through unbuffered.
//  2. The reverse proxy relays it to backend (Backend::Rewrite with prefix).
// Nothing is made or looked up per request beyond the request itself.
// stats, when given, counts the 413 and 502 answers of these steps; scrub,
// when given, names the fields and cookies the backend is not sent.
net::Task<void> Forward(net::ResponseWriter& w, net::Request& r, const std::string& prefix, std::int64_t bodyLimit,
                        const Backend& backend, ProxyStats* stats = nullptr, const RequestScrub* scrub = nullptr,
                        SpillBudget::Account spill = {});

// The handler that forwards every request to one backend (the fixed upstream),
// made once and holding its Backend (and its scrub, which may be null). Its
// spilled bodies are charged to spill (may be null) without an owner.
net::HandlerPtr NewProxy(std::string prefix, std::int64_t bodyLimit, std::shared_ptr<const Backend> backend,
                         ProxyStats* stats = nullptr, std::shared_ptr<const RequestScrub> scrub = nullptr,
                         std::shared_ptr<SpillBudget> spill = nullptr);

// The one transport the backends share unless given their own: persistent
// connections to the backends, reused across requests.
const std::shared_ptr<net::Transport>& proxyTransport();

}  // namespace velmo::net
