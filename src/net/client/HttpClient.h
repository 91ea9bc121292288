#pragma once

#include <chrono>
#include <string>

#include "base/Result.h"
#include "net/Asio.h"
#include "net/http/Headers.h"

namespace velmo::net {

// A blocking HTTP(S) client for the gateway's own outgoing calls (health
// probes, webhooks, the identity provider). Each call uses a connection of its
// own and follows no redirects. Safe to use from several threads; never call
// it on an I/O thread.
class HttpClient {
 public:
  struct Request {
    std::string method = "GET";
    std::string url;  // absolute: "http://127.0.0.1:17400/v1/health"
    Headers header;
    std::string body;  // sent as is; empty: no body (a POST still sends Content-Length: 0)
    // Limit for the whole exchange, connect included; zero or less: none.
    std::chrono::nanoseconds timeout{0};
    // Whether to honour the proxy variables of the environment (http_proxy,
    // HTTPS_PROXY, NO_PROXY, ...); off: always connect directly.
    bool proxyFromEnvironment = false;
    // Off: the call ends once the status and header have arrived; the body is
    // left unread and the connection dropped.
    bool readBody = true;
  };

  struct Response {
    int status = 0;
    Headers header;
    std::string body;
  };

  HttpClient();

  // Sends the request and waits for the answer. Any status is a response;
  // an error means no answer arrived (refused, timed out, malformed URL...).
  // The error text starts with the method and URL.
  [[nodiscard]] Result<Response> Do(const Request& req) const;
};

}  // namespace velmo::net
