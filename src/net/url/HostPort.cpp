#include "net/url/HostPort.h"

#include <fmt/format.h>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

namespace velmo::net {
namespace {

Error invalidAddress(std::string_view text) { return Error::New(fmt::format("invalid address \"{}\"", text)); }
Error invalidPort(std::string_view text) { return Error::New(fmt::format("invalid port in address \"{}\"", text)); }

// Digits only, at most 65535; nothing for an empty port.
bool portValue(std::string_view digits, std::optional<std::uint16_t>& out) {
  if (digits.empty()) return true;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// "[addr%zone]:port": the authority grammar has no room for a zone as
// addresses print it, so the bracketed part is checked as an IPv6 address on
// its own and the zone kept as written.
Result<HostPort> parseScoped(std::string_view text, std::size_t percent) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos || percent > close || percent + 1 == close) return invalidAddress(text);
  if (!boost::urls::parse_ipv6_address(text.substr(1, percent - 1)))
    return invalidAddress(text);
  HostPort hp;
  std::string_view rest = text.substr(close + 1);
  if (!rest.empty()) {
    if (rest.front() != ':') return invalidAddress(text);
    if (!portValue(rest.substr(1), hp.port)) return invalidPort(text);
  }
  hp.host = std::string(text.substr(1, close - 1));
  hp.bracketed = std::string(text.substr(0, close + 1));
  return hp;
}

}  // namespace

Result<HostPort> ParseHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    if (std::size_t percent = text.find('%'); percent != std::string_view::npos) return parseScoped(text, percent);
  }
  auto a = boost::urls::parse_authority(text);
  if (!a) {
    // Tell a bad port from a bad host: the host before the last ":" parses alone.
    const std::size_t colon = text.rfind(':');
    const std::size_t close = text.rfind(']');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      auto hostOnly = boost::urls::parse_authority(text.substr(0, colon));
      if (hostOnly && !hostOnly->has_port() && !hostOnly->has_userinfo() && !hostOnly->encoded_host().empty())
        return invalidPort(text);
    }
    return invalidAddress(text);
  }
  if (a->has_userinfo()) return invalidAddress(text);
  HostPort hp;
  switch (a->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      hp.host = std::string(a->encoded_host());
      hp.bracketed = hp.host;
      break;
    case boost::urls::host_type::ipv6:
      hp.host = std::string(a->encoded_host_address());
      hp.bracketed = std::string(a->encoded_host());
      break;
    default:
      return invalidAddress(text);
  }
  if (hp.host.empty()) return Error::New(fmt::format("invalid address \"{}\": no host", text));
  if (!portValue(a->port(), hp.port)) return invalidPort(text);
  return hp;
}

}  // namespace velmo::net
