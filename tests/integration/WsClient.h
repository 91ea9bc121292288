#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmo::testing {

// A blocking WebSocket client for the tests: plain, or over TLS trusting one
// CA. Every read gives up after 20 s of silence, so a test never hangs on a
// connection that neither answers nor closes.
class WsClient {
 public:
  // Connects to 127.0.0.1:port and shakes hands for target, with extra
  // request fields (a Cookie, say); caPem non-empty: over TLS.
  WsClient(int port, const std::string& target, const std::map<std::string, std::string>& headers = {},
           const std::string& caPem = "");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Empty when the handshake succeeded.
  [[nodiscard]] const std::string& error() const;
  bool Send(const std::string& msg);
  // The next message; nullopt when the connection ended (or nothing came in 20 s).
  std::optional<std::string> Receive();
  // Send, then Receive.
  std::optional<std::string> Echo(const std::string& msg);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::testing
