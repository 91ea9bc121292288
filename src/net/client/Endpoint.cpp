/*
 * Settles a destination entirely in the constructor: the first failed check stores its reason in
 * fault_ and returns, leaving port_, peer_ and host_ at their defaults.
 */
#include "net/client/Endpoint.h"

#include <fmt/format.h>

#include "net/url/HostPort.h"

namespace velmo::net {
namespace {

// Relaxed increments suffice, since ids need only be distinct and publish no other data.
std::atomic<std::uint64_t> nextEndpointId{1};

}  // namespace

Endpoint::Endpoint(std::string_view scheme, std::string_view address)
    : address_(address), id_(nextEndpointId.fetch_add(1, std::memory_order_relaxed)) {
  tls_ = scheme == "https";
  if (!tls_ && scheme != "http") {
    fault_ = Error::New(fmt::format("unsupported protocol scheme \"{}\"", scheme));
    return;
  }
  Result<HostPort> hp = ParseHostPort(address);
  if (!hp) {
    fault_ = hp.error();
    return;
  }
  if (hp->port && *hp->port == 0) {
    fault_ = Error::New(fmt::format("invalid port in address \"{}\"", address));
    return;
  }
  port_ = hp->port.value_or(tls_ ? 443 : 80);
  peer_ = fmt::format("{}:{}", hp->bracketed, port_);
  host_ = std::move(hp->host);
}

}  // namespace velmo::net
