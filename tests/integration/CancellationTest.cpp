// A client that leaves a quiet event stream through the real binary: the
// backend connection is closed, and a shutdown does not wait for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "GatewayProcess.h"
#include "net/ProxyTestKit.h"

namespace velmo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using net::proxytest::RawBackend;
using net::proxytest::RawConn;

// An upstream that answers every request with one event and then stays
// silent until the connection is closed; counts the connections it saw closed.
class QuietStream {
 public:
  QuietStream()
      : backend_([this](int fd) {
          RawBackend::ReadHeader(fd);
          RawBackend::SendAll(fd,
                              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n");
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // at most 10 s (the kit's receive limit)
            if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_++;
            if (n <= 0) return;
          }
        }) {}
  [[nodiscard]] std::string url() const { return "http://" + backend_.addr(); }
  [[nodiscard]] int closed() const { return closed_.load(); }
  [[nodiscard]] int accepted() const { return backend_.accepted(); }

 private:
  std::atomic<int> closed_{0};
  RawBackend backend_;  // last: its threads stop before the counter goes
};

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Opens the stream, reads its first event and leaves.
void readFirstEventAndLeave(int port) {
  RawConn c(port);
  c.Send("GET /velmo-api/events HTTP/1.1\r\nHost: t\r\nAccept: text/event-stream\r\n\r\n");
  std::string got = c.ReadUntil("data: 1");
  EXPECT_NE(got.find("data: 1"), std::string::npos) << got;
}

TEST(Cancellation, ClientLeavingAQuietEventStreamClosesTheBackendConnection) {
  QuietStream upstream;
  GatewayProcess gw({{"VELMO_UPSTREAM", upstream.url()}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  for (int i = 1; i <= 2; ++i) {
    readFirstEventAndLeave(gw.port());
    EXPECT_TRUE(waitFor([&] { return upstream.closed() == i; }, std::chrono::seconds(3))) << "stream " << i;
  }
  EXPECT_EQ(upstream.accepted(), 2);  // no connection went back to the pool
  EXPECT_EQ(gw.Log().find("proxy"), std::string::npos) << gw.Log();
}

TEST(Cancellation, ShutdownDoesNotWaitForClientsThatLeft) {
  QuietStream upstream;
  GatewayProcess gw({{"VELMO_UPSTREAM", upstream.url()}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  // The last one leaves just before the signal.
  readFirstEventAndLeave(gw.port());
  readFirstEventAndLeave(gw.port());
  gw.Signal(SIGTERM);
  // The drain would wait its full 5 s for a connection still open.
  EXPECT_EQ(gw.WaitExit(3), 0) << gw.Log();
}

// The readiness that ends its wait for the next request may be stale (left
// from the request before): it still counts as idle while it reads nothing.
TEST(Cancellation, ShutdownClosesAKeptAliveConnectionAtOnce) {
  GatewayProcess gw({{"VELMO_UPSTREAM", "http://127.0.0.1:" + std::to_string(FreePort())}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  RawConn idle(gw.port());
  auto res = idle.RoundTrip("GET /velmo-api/healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(3), 0) << gw.Log();
}

}  // namespace
}  // namespace velmo::testing
