#include "net/proxy/ProxyRequest.h"

#include <algorithm>
#include <string_view>

#include "net/http/HttpToken.h"

namespace velmo::net {
namespace {

// The host part of the peer address the server wrote ("ip:port" or
// "[ip6]:port"); false when addr has no such form. Per request, so a view
// into the address: no parse into owned strings.
bool splitHost(std::string_view addr, std::string_view& host) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    if (addr.find(']', close + 1) != std::string_view::npos) return false;
    host = addr.substr(1, close - 1);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = addr.substr(0, colon);
  // An unbracketed host with a colon of its own (a bare IPv6 address) is not host:port.
  if (host.find(':') != std::string_view::npos) return false;
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  return true;
}

}  // namespace

void ProxyRequest::SetXForwarded() {
  // Only the "host:port" form counts: a bare address is not the peer's.
  // The names have no field constant: no lookup needed.
  constexpr auto kNone = http::field::unknown;
  // With no field of that kind yet (the usual case: the client's forwarding
  // fields were left out), none of these is there to replace: added, not set.
  const bool anyNameless =
      std::any_of(header.begin(), header.end(), [](const Headers::Field& f) { return f.name() == kNone; });
  auto put = [&](std::string_view name, std::string_view value) {
    if (anyNameless) {
      header.set(kNone, name, value);
    } else if (IsSafeFieldValue(value)) {
      // The Host and peer address of a request the server parsed always pass; a handler's own may not.
      header.insertClean(kNone, name, value);
    } else {
      header.insert(kNone, name, value);  // a handler's own Host or address: the transport refuses it
    }
  };
  std::string_view client;
  if (splitHost(in.remoteAddr, client)) {
    put("X-Forwarded-For", client);
  } else if (anyNameless) {
    header.erase("X-Forwarded-For");
  }
  put("X-Forwarded-Host", in.host);
  put("X-Forwarded-Proto", in.tls ? "https" : "http");
}

}  // namespace velmo::net
