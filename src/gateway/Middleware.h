#pragma once

#include <string>
#include <vector>

#include "net/http/Handler.h"

namespace velmo::gateway {

// Sets X-Content-Type-Options "nosniff" and Referrer-Policy "no-referrer" on every answer.
net::HandlerPtr withSecurityHeaders(net::HandlerPtr next);

// One log line per request: method, path as received, status, elapsed time.
// Control characters, separators and bytes that are not UTF-8 in the method and
// the path are printed as escapes (\n, \x1b, \u009b; \\ for a backslash), so the
// line stays one line whatever the client sent.
net::HandlerPtr withAccessLog(net::HandlerPtr next);

// Blanket CORS: any origin; OPTIONS answered 204 without calling next.
net::HandlerPtr withCORS(net::HandlerPtr next);

// CORS for the listed origins only (trailing "/" ignored on both sides); every
// OPTIONS request is answered 204 without calling next.
net::HandlerPtr withCORSOrigins(net::HandlerPtr next, const std::vector<std::string>& origins);

}  // namespace velmo::gateway
