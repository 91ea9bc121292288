// Time limits and graceful shutdown of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/Gate.h"
#include "net/LiveServer.h"
#include "support/RawClient.h"
#include "net/server/Server.h"

namespace velmo::net::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerLimits, StalledHalfHeaderIsDropped) {
  std::atomic<int> calls{0};
  ServerConfig cfg;
  cfg.readHeaderTimeout = 200ms;
  LiveServer srv(
      [&](ResponseWriter&, Request&) -> Task<void> {
        ++calls;
        co_return;
      },
      cfg);
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHos"));
  EXPECT_EQ(c.ReadToEnd(), "");  // closed without an answer
  EXPECT_EQ(calls.load(), 0);

  // A connection that never sends a byte is dropped the same way.
  RawClient silent(srv.addr());
  EXPECT_TRUE(silent.WaitClosed());
}

TEST(ServerLimits, IdleKeptAliveConnectionIsClosed) {
  ServerConfig cfg;
  cfg.idleTimeout = 200ms;
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); }, cfg);
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->Has("Connection"));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerLimits, HeaderLimitDoesNotCutAHandlerThatTakesItsTime) {
  // The read limits bound reading; a handler that answers late still answers.
  ServerConfig cfg;
  cfg.readHeaderTimeout = 100ms;
  cfg.readTimeout = 100ms;
  LiveServer srv(
      [](ResponseWriter& w, Request&) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await w.Write("late");
      },
      cfg);
  auto res = RoundTrip(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late");
}

TEST(ServerShutdown, ClosesIdleConnectionsAndLetsActiveRequestsFinish) {
  Gate gate;
  LiveServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/slow") co_await gate.Wait();
    (void)co_await w.Write("done " + r.path);
  });
  const std::string addr = srv.addr();

  RawClient idle(addr);
  ASSERT_TRUE(idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient slow(addr);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered());

  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(10s); });
  // The idle connection goes at once, while the slow request is still held.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
  // No new connections are taken.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    RawClient late(addr);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);

  gate.Open();
  auto res = slow.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /slow");
  EXPECT_EQ(res->Get("Connection"), "close");
  EXPECT_TRUE(slow.WaitClosed());
  Error served = stopped.get();
  EXPECT_TRUE(served.Is(ErrServerClosed)) << served.Text();
}

// A client that connected before the drain began and sends its request only
// during it gets its answer: unlike a kept-alive client, it would not send it
// again. (What a live upgrade's old process sees for connections it accepted
// just before handing over.)
TEST(ServerShutdown, AnswersTheFirstRequestOfAConnectionAcceptedBeforeTheDrain) {
  Gate gate;
  LiveServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/slow") co_await gate.Wait();
    (void)co_await w.Write("done " + r.path);
  });
  RawClient slow(srv.addr());  // keeps the drain going
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered());
  RawClient fresh(srv.addr());
  ASSERT_TRUE(fresh.connected());
  // Accepted and waiting for its request before the drain begins.
  for (int i = 0; i < 500 && srv.server().OpenConnections() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(srv.server().OpenConnections(), 2u);

  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(10s); });
  EXPECT_FALSE(fresh.Readable(200ms)) << "not closed by the drain";
  ASSERT_TRUE(fresh.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = fresh.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /late");
  EXPECT_EQ(res->Get("Connection"), "close");
  EXPECT_TRUE(fresh.WaitClosed());
  gate.Open();
  ASSERT_TRUE(slow.ReadResponse());
  EXPECT_TRUE(stopped.get().Is(ErrServerClosed));
}

TEST(ServerShutdown, DropsRequestsStillRunningAtTheLimit) {
  Gate never;  // stays shut
  LiveServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    (void)co_await w.Write("head start");
    (void)co_await w.Flush();
    co_await never.Wait();
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(never.WaitEntered());
  Error served = srv.Stop(200ms);
  EXPECT_TRUE(served.Is(ErrServerClosed)) << served.Text();
  std::string raw = c.ReadToEnd();
  EXPECT_NE(raw.find("head start"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << raw;  // cut off, not completed
}

TEST(ServerShutdown, HandlerMayStartTheShutdownItself) {
  std::unique_ptr<LiveServer> srv;
  srv = std::make_unique<LiveServer>([&](ResponseWriter& w, Request&) -> Task<void> {
    srv->server().Shutdown(1s);  // from an I/O thread: starts it and returns
    (void)co_await w.Write("bye");
  });
  auto res = RoundTrip(srv->addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "bye");
  EXPECT_EQ(res->Get("Connection"), "close");
  EXPECT_TRUE(srv->Stop(1s).Is(ErrServerClosed));
}

// Each I/O thread's copy of the listening socket goes with the shutdown: a
// client that comes afterwards is refused, not left in the socket's queue.
TEST(ServerShutdown, ClosesTheListenerOfEveryIoThread) {
  ServerConfig cfg;
  cfg.threads = 4;
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); }, cfg);
  const std::string addr = srv.addr();
  auto res = RoundTrip(addr, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  ASSERT_TRUE(srv.Stop(1s).Is(ErrServerClosed));
  RawClient late(addr);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace velmo::net::testing
