#pragma once

#include <string>

#include "net/Asio.h"
#include "net/http/Headers.h"
#include "net/http/Request.h"

namespace velmo::net {

class Endpoint;

// The outgoing request of a ReverseProxy while its rewrite step runs. It
// starts as a copy of the incoming request without the hop-by-hop fields and
// without the client's Forwarded and X-Forwarded-* fields, its query cleaned
// (CleanQueryParams), and with no destination: the rewrite sets endpoint, or
// scheme and host.
struct ProxyRequest {
  const Request& in;
  std::string method;
  const Endpoint* endpoint = nullptr;  // where it goes, worked out in advance; null: scheme and host say it
  std::string scheme;      // "http"
  std::string host;        // host[:port] the request goes to
  std::string path;        // decoded
  std::string rawPath;     // its escaped form when not the standard escaping of path, else empty
  std::string rawQuery;    // without "?"
  std::string hostHeader;  // the Host sent; empty: host. Starts as the incoming Host.
  Headers header;

  // X-Forwarded-For: the client's IP (the host part of the peer address; the
  // field is removed when the address has no host:port form);
  // X-Forwarded-Host: the incoming Host; X-Forwarded-Proto: "https" or "http".
  void SetXForwarded();
};

}  // namespace velmo::net
