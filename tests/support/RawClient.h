#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::net::testing {

// One HTTP response as it came off the wire.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> header;
  std::vector<std::pair<std::string, std::string>> trailer;
  std::string body;
  bool chunked = false;

  // The first value of a header field (name compared without case), "" when absent.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] std::string Trailer(std::string_view name) const;
};

// A blocking client on a plain socket for server tests: writes raw bytes and
// reads raw bytes or whole responses. Every wait is bounded, so a server that
// hangs fails the test instead of hanging it.
class RawClient {
 public:
  static constexpr std::chrono::seconds kWait{10};

  // Connects to "host:port" (IPv4 or "[ip6]:port"), or to "unix:PATH".
  explicit RawClient(const std::string& addr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // Sends all of data; false when the connection is broken.
  bool Send(std::string_view data);
  // Reads one response; the body is read by its framing (none for a HEAD
  // request when head is set). Empty when the connection ended first or the
  // wait ran out.
  std::optional<RawResponse> ReadResponse(bool head = false);
  // Reads at least n bytes (or up to the end of the connection).
  std::string ReadBytes(std::size_t n);
  // Reads until the server closes the connection (or the wait runs out).
  std::string ReadToEnd(std::chrono::milliseconds wait = kWait);
  // Whether the server closes the connection within wait (data before the end is dropped).
  bool WaitClosed(std::chrono::milliseconds wait = kWait);
  // Whether anything (data or the end) arrives within wait.
  bool Readable(std::chrono::milliseconds wait);
  // Ends the sending direction.
  void CloseWrite();

 private:
  // Reads more into in_; false at the end of the connection or when wait runs out.
  bool fill(std::chrono::milliseconds wait = kWait);
  std::optional<std::string> line();

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// Sends one request on a new connection and reads the response.
std::optional<RawResponse> RoundTrip(const std::string& addr, std::string_view request, bool head = false);

}  // namespace velmo::net::testing
