#pragma once

#include <string>
#include <string_view>

#include <initializer_list>
#include <span>

#include "net/Asio.h"
#include "net/http/Headers.h"
#include "net/client/ResponseSink.h"

namespace velmo::net {

class RequestScrub;

// Header handling shared by the reverse proxy's request and response sides.

// Whether a field value list (comma-separated, possibly over several fields of
// that name) holds token, compared without regard to case.
bool HeaderHasToken(const Headers& h, http::field name, std::string_view token);

// The protocol asked for in Upgrade when Connection names "upgrade", else "".
std::string UpgradeType(const Headers& h);

// Whether name is one of the hop-by-hop fields that never pass a proxy:
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade.
bool IsHopHeader(std::string_view name);

// Copies every field of from into to (added, never replacing), leaving out the
// hop-by-hop fields and every field that from's Connection header names.
// alsoSkip: further fields to leave out. scrub, when given, leaves out its
// fields and takes its cookies out of the Cookie fields (a Cookie field left
// empty goes too).
void AddEndToEndHeaders(const Headers& from, Headers& to, std::initializer_list<std::string_view> alsoSkip = {},
                        const RequestScrub* scrub = nullptr);
void AddEndToEndHeaders(std::span<const ResponseField> from, Headers& to);

// UpgradeType for an upstream's answer.
std::string UpgradeType(std::span<const ResponseField> fields);

}  // namespace velmo::net
