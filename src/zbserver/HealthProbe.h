#pragma once

#include <optional>
#include <string>

#include "base/Duration.h"
#include "net/Asio.h"

namespace velmo::zbserver {

// The health request of a backend's ready-wait, on an event loop: "GET
// /v1/health" with the bearer token, healthy when answered 200 within the
// limit. Each request has a connection of its own; the answer's body is left
// unread. Nothing blocks: a host name is resolved asynchronously (an address
// needs no resolution). Not for several threads: the probe, its requests and
// Cancel all belong to the executor it was made with.
class HealthProbe {
 public:
  explicit HealthProbe(net::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Whether the backend on addr ("host:port") answers 200.
  net::Task<bool> Healthy(std::string addr, std::string token, Duration limit);
  // Ends a request under way at once (it answers false), and every later one.
  void Cancel();

 private:
  net::asio::any_io_executor ex_;
  std::optional<net::beast::tcp_stream> stream_;
  std::optional<net::asio::ip::tcp::resolver> resolver_;
  bool cancelled_ = false;
};

}  // namespace velmo::zbserver
