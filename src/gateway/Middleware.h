#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "gateway/RequestStats.h"
#include "net/http/Handler.h"

namespace velmo::gateway {

// Sets X-Content-Type-Options "nosniff" and Referrer-Policy "no-referrer" on every answer.
net::HandlerPtr withSecurityHeaders(net::HandlerPtr next);

// One log line per request: method, path as received, status, elapsed time.
// Control characters, separators and bytes that are not UTF-8 in the method and
// the path are printed as escapes (\n, \x1b, \u009b; \\ for a backslash), so the
// line stays one line whatever the client sent.
net::HandlerPtr withAccessLog(net::HandlerPtr next);

// One JSON object per request on a line of its own, for programs: "time"
// (when it arrived, RFC 3339 UTC with microseconds), "method", "path" (as
// received, without the query), "status", "bytes_in" (request body bytes the
// handlers read), "bytes_out" (response body bytes they wrote; 0 for HEAD),
// "duration_us", "upstream_us" (forwarded: until the answer's head came, else
// null), "uid" (the identity served, else null) and "client" (the peer
// address: behind a front proxy, the proxy's). Written without the logger's
// time prefix, never interleaved with its lines. Times come from clock.
net::HandlerPtr withJsonAccessLog(net::HandlerPtr next, Clock& clock = SystemClock());

// Counts each request next serves in stats, as one of class c: its status
// and how long next took. A coroutine layer of its own, so it is put in only
// with metrics on.
net::HandlerPtr withRequestStats(std::shared_ptr<RequestStats> stats, RouteClass c, net::HandlerPtr next);

// Answers only requests whose host (the Host field, or the authority of an
// absolute request-target) is one of hosts, port and letter case ignored; any
// other, one without a host included, gets 421 as the plain-text error answer
// without calling next. Entries may carry a port, which is ignored.
net::HandlerPtr withAllowedHosts(net::HandlerPtr next, const std::vector<std::string>& hosts);

// Blanket CORS: any origin; OPTIONS answered 204 without calling next.
net::HandlerPtr withCORS(net::HandlerPtr next);

// CORS for the listed origins only (trailing "/" ignored on both sides); every
// OPTIONS request is answered 204 without calling next.
net::HandlerPtr withCORSOrigins(net::HandlerPtr next, const std::vector<std::string>& origins);

}  // namespace velmo::gateway
