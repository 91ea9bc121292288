#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace velmo::net {

// A destination of the Transport, worked out once: whether it speaks TLS, the
// host and port to dial, the Host field value, and the identity its idle
// connections are pooled under (its own: two endpoints never share a
// connection, even for the same address). Retired (Transport::Retire), it
// keeps no idle connection: those pooled are closed and those that come back
// later are closed instead of pooled.
class Endpoint {
 public:
  // scheme "http" or "https"; address "host[:port]" (the port defaults to 80,
  // for https 443). An endpoint no request can reach carries the reason as
  // fault(), with the texts a round trip reports: `unsupported protocol scheme
  // "<scheme>"`, or ParseHostPort's error for the address.
  Endpoint(std::string_view scheme, std::string_view address);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  [[nodiscard]] const Error& fault() const { return fault_; }
  [[nodiscard]] bool tls() const { return tls_; }
  // The host to dial (no brackets), also the TLS server name.
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The address as given: the Host field value unless a request sets its own.
  [[nodiscard]] const std::string& address() const { return address_; }
  // host:port with the port always written ("[::1]:443"): the peer in error texts.
  [[nodiscard]] const std::string& peer() const { return peer_; }
  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  friend class Transport;
  void markRetired() { retired_.store(true, std::memory_order_release); }

  Error fault_;
  bool tls_ = false;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string address_;
  std::string peer_;
  std::uint64_t id_;
  std::atomic<bool> retired_{false};
};

}  // namespace velmo::net
