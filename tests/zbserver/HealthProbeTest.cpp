#include "zbserver/HealthProbe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/Asio.h"

namespace velmo::zbserver {
namespace {

namespace asio = net::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listener on the loopback that takes one connection, keeps the request's
// header and answers with a fixed text; without one it never answers.
class CannedServer {
 public:
  explicit CannedServer(asio::io_context& io, std::optional<std::string> answer)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  [[nodiscard]] std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  [[nodiscard]] const std::string& Request() const { return request_; }
  [[nodiscard]] bool Received() const { return request_.find("\r\n\r\n") != std::string::npos; }

 private:
  net::Task<void> serve() {
    boost::system::error_code ec;
    auto onError = asio::redirect_error(asio::use_awaitable, ec);
    tcp::socket s = co_await acceptor_.async_accept(onError);
    if (ec) co_return;
    co_await asio::async_read_until(s, asio::dynamic_buffer(request_), "\r\n\r\n", onError);
    if (ec) co_return;
    if (answer_) co_await asio::async_write(s, asio::buffer(*answer_), onError);
    // Held open until the probe lets go.
    char c = 0;
    co_await s.async_read_some(asio::buffer(&c, 1), onError);
  }

  tcp::acceptor acceptor_;
  std::optional<std::string> answer_;
  std::string request_;
};

// What the probe makes of the backend's answers: only a 200 is healthy, also
// after interim answers; no answer within the limit is not.
TEST(HealthProbe, AnswersAndLimits) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool healthy;
  };
  const Case cases[] = {
      {"200 with a body left unread", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"200 after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"503 while starting", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false},
      {"401 for another token", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"no answer before the limit", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CannedServer server(io, c.answer);
    HealthProbe probe(io.get_executor());
    std::optional<bool> got;
    asio::co_spawn(
        io, [&]() -> net::Task<void> { got = co_await probe.Healthy(server.Addr(), "tok", 200ms); }, asio::detached);
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.healthy);
    EXPECT_EQ(server.Request().rfind("GET /v1/health HTTP/1.1\r\n", 0), 0u) << server.Request();
    EXPECT_NE(server.Request().find("Authorization: Bearer tok\r\n"), std::string::npos) << server.Request();
  }
}

// Nobody listening: not healthy, at once.
TEST(HealthProbe, RefusedIsNotHealthy) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  HealthProbe probe(io.get_executor());
  std::optional<bool> got;
  asio::co_spawn(io, [&]() -> net::Task<void> { got = co_await probe.Healthy(addr, "tok", 1h); }, asio::detached);
  io.run();
  EXPECT_EQ(got, false);
}

// Cancel ends a request that waits for its answer at once, however long its
// limit, and every later request answers false without a connection.
TEST(HealthProbe, CancelEndsTheRequestUnderWay) {
  asio::io_context io;
  CannedServer server(io, std::nullopt);
  HealthProbe probe(io.get_executor());
  std::optional<bool> first, later;
  asio::co_spawn(
      io,
      [&]() -> net::Task<void> {
        first = co_await probe.Healthy(server.Addr(), "tok", 1h);
        later = co_await probe.Healthy(server.Addr(), "tok", 1h);
      },
      asio::detached);
  while (!server.Received()) io.run_one();
  probe.Cancel();
  io.run();
  EXPECT_EQ(first, false);
  EXPECT_EQ(later, false);
}

}  // namespace
}  // namespace velmo::zbserver
