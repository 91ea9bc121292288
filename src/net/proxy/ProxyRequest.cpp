#include "net/proxy/ProxyRequest.h"

#include "net/url/HostPort.h"

namespace velmo::net {

void ProxyRequest::SetXForwarded() {
  // Only the "host:port" form counts: a bare address is not the peer's.
  Result<HostPort> peer = ParseHostPort(in.remoteAddr);
  if (peer && peer->port) {
    header.set("X-Forwarded-For", peer->host);
  } else {
    header.erase("X-Forwarded-For");
  }
  header.set("X-Forwarded-Host", in.host);
  header.set("X-Forwarded-Proto", in.tls ? "https" : "http");
}

}  // namespace velmo::net
