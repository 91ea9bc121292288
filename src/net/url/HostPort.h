#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmo::net {

// An address "host[:port]" taken apart.
struct HostPort {
  std::string host;                   // without brackets: "127.0.0.1", "::1", "fe80::1%eth0", "localhost"
  std::optional<std::uint16_t> port;  // absent without a port, also after a bare ":"
  std::string bracketed;              // the host as written before ":port": "[::1]" for IPv6, else host
};

// Parses "host:port", "[ipv6]:port" (a zone after "%" allowed), "host" and
// "host:" (no port) with the authority grammar: an IPv4 address, a bracketed
// IPv6 address or a registered name; no user information. The port is digits
// up to 65535. Errors: `invalid address "<text>": no host` (empty host),
// `invalid port in address "<text>"`, else `invalid address "<text>"`.
Result<HostPort> ParseHostPort(std::string_view text);

}  // namespace velmo::net
