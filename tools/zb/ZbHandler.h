#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "ZbSettings.h"
#include "net/http/Handler.h"

// The stand-in backend's routes:
//   GET /v1/health   200 {"ok":true} for "Authorization: Bearer <token>", else 401
//                    (503 while not yet healthy, see ZbSettings)
//   GET /v1/sse?n=5&interval_ms=100            server-sent events, flushed one by one
//   GET /v1/ws                                 WebSocket echo
//   GET /v1/stream?chunks=4&size=1024&interval_ms=0   chunked bytes, flushed per chunk
//   anything else    a JSON echo of the request (method, path, query, headers,
//                    body size and SHA-256, this process's pid and data directory).
//                    The Authorization field is not among the headers: instead
//                    "authorization" says "token" (this backend's bearer token),
//                    "other" or "none", and "authorizationSha256" is the SHA-256
//                    of the first one's value ("" when there is none)
class ZbHandler final : public velmo::net::Handler {
 public:
  explicit ZbHandler(const ZbSettings& settings);

  // The token health requests must carry; empty: none is accepted.
  void SetToken(std::string token);

  velmo::net::Task<void> Serve(velmo::net::ResponseWriter& w, velmo::net::Request& r) override;

 private:
  velmo::net::Task<void> health(velmo::net::ResponseWriter& w, velmo::net::Request& r);
  velmo::net::Task<void> sse(velmo::net::ResponseWriter& w, velmo::net::Request& r);
  velmo::net::Task<void> stream(velmo::net::ResponseWriter& w, velmo::net::Request& r);
  velmo::net::Task<void> websocket(velmo::net::ResponseWriter& w, velmo::net::Request& r);
  velmo::net::Task<void> echo(velmo::net::ResponseWriter& w, velmo::net::Request& r);

  const ZbSettings settings_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::string token_;
};
