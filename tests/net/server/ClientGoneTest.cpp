// A client that goes away while its handler runs: the handler is cancelled, a
// proxied round trip with it; clients still there are left alone.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "net/Gate.h"
#include "net/ProxyTestKit.h"
#include "net/proxy/ReverseProxy.h"

namespace velmo::net {
namespace {

using namespace proxytest;
using testing::Gate;

ServerConfig oneThread(std::chrono::nanoseconds watchDelay = ServerConfig{}.clientWatchDelay) {
  ServerConfig cfg;
  cfg.threads = 1;
  cfg.clientWatchDelay = watchDelay;
  return cfg;
}

// Reads from fd until the peer closes; false when it stays open for the
// socket's receive time limit (10 s).
bool waitPeerClosed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(ClientGone, ProxyClosesTheBackendOfAQuietEventStreamWhenTheClientLeaves) {
  LogCapture log;
  std::atomic<bool> backendSawClose{false};
  RawBackend backend([&](int fd) {
    RawBackend::ReadHeader(fd);
    // One event, then silence: only the proxy closing the connection ends it.
    RawBackend::SendAll(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "9\r\ndata: 1\n\n\r\n");
    backendSawClose = waitPeerClosed(fd);
  });
  TestServer front(proxyTo(backend.addr()), oneThread());
  {
    RawConn c(front.addr());
    c.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    EXPECT_NE(c.ReadUntil("data: 1").find("data: 1"), std::string::npos);
  }
  EXPECT_TRUE(WaitUntil([&] { return backendSawClose.load(); }));
  // The proxy's coroutine ended with its connection.
  EXPECT_TRUE(WaitUntil([&] { return front.server().OpenConnections() == 0; }));
  EXPECT_EQ(backend.accepted(), 1);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// The watch starts once the request is read in full: with no body, after a
// body the handler reads, after a chunked one.
TEST(ClientGone, HandlerWaitingOnAnOperationIsCancelledAndToldWhy) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    struct Seen {
      std::string body;
      beast::error_code ec;
      bool gone = false;
    };
    std::promise<Seen> seen;
    std::promise<void> waiting;
    TestServer srv(HandlerFunc([&](ResponseWriter&, Request& r) -> Task<void> {
                     Seen s;
                     s.body = co_await ReadAll(r);
                     asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                     waiting.set_value();
                     auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                     s.ec = ec;
                     s.gone = r.ClientGone();
                     seen.set_value(s);
                   }),
                   oneThread());
    auto got = seen.get_future();
    {
      RawConn c(srv.addr());
      c.Send(tc.request);
      waiting.get_future().wait();
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Seen s = got.get();
    EXPECT_EQ(s.body, tc.body);
    EXPECT_EQ(s.ec, asio::error::operation_aborted);
    EXPECT_TRUE(s.gone);
    EXPECT_TRUE(WaitUntil([&] { return srv.server().OpenConnections() == 0; }));
  }
}

// Only the operation waited on when the client leaves is cancelled; one that
// ignores it (a hop to the blocking pool) must not let the next wait run on.
TEST(ClientGone, CancellationRepeatsWhileTheHandlerRuns) {
  std::promise<void> waiting;
  std::promise<beast::error_code> second;
  TestServer srv(HandlerFunc([&](ResponseWriter&, Request&) -> Task<void> {
                   auto ex = co_await asio::this_coro::executor;
                   asio::steady_timer deaf(ex, std::chrono::milliseconds(300));
                   waiting.set_value();
                   // The client leaves meanwhile (it is watched from the start here).
                   (void)co_await deaf.async_wait(
                       asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
                   asio::steady_timer t(ex, asio::steady_timer::time_point::max());
                   auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                   second.set_value(ec);
                 }),
                 oneThread(std::chrono::nanoseconds::zero()));
  {
    RawConn c(srv.addr());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    waiting.get_future().wait();
  }
  auto got = second.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), asio::error::operation_aborted);
  EXPECT_TRUE(WaitUntil([&] { return srv.server().OpenConnections() == 0; }));
}

TEST(ClientGone, DrainDoesNotWaitForARequestWhoseClientLeft) {
  Gate never;
  std::promise<bool> told;
  // Watched only when the drain looks, so that it is the drain that finds it.
  TestServer srv(HandlerFunc([&](ResponseWriter&, Request& r) -> Task<void> {
                   co_await never.Wait();
                   told.set_value(r.ClientGone());
                 }),
                 oneThread(std::chrono::hours(1)));
  {
    RawConn c(srv.addr());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(never.WaitEntered());
  }
  auto start = std::chrono::steady_clock::now();
  srv.server().Shutdown(std::chrono::seconds(60));
  // Well within the limit (which a drain waiting for the request would use up).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  auto got = told.get_future();
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

// Clients still connected are served to the end, whatever arrives while their
// handler runs and is watched (from its start here): pipelined requests (with
// bodies) stay for the next round, and the long poll is not cancelled.
TEST(ClientGone, WatchedClientsStillThereAreServedAndKeepTheirPipelinedRequests) {
  auto seen = std::make_shared<SeenLog>();
  Gate slow;
  TestServer backend(RecordingBackend(seen,
                                      [&](ResponseWriter& w, const Seen& s) -> Task<void> {
                                        if (s.path == "/poll") co_await slow.Wait();
                                        (void)co_await w.Write(s.method + " " + s.path + ":" + s.body);
                                      }),
                     oneThread());
  TestServer front(proxyTo(backend.addr()), oneThread(std::chrono::nanoseconds::zero()));
  RawConn c(front.addr());
  c.Send("POST /poll HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirs");
  c.Send("t");  // a body in pieces: the watch begins after its end
  // The backend has the whole long poll: the front watches its client by now.
  ASSERT_TRUE(slow.WaitEntered());
  // Pipelined behind the long poll, while its client is watched.
  c.Send("POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nsecond");
  c.Send("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
  slow.Open();
  auto r1 = c.ReadResponse();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "POST /poll:first");
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r2.body(), "POST /next:second");
  auto r3 = c.ReadResponse();
  EXPECT_EQ(r3.body(), "GET /last:");
  EXPECT_EQ(front.server().OpenConnections(), 1u);
  // A client leaving between requests is seen as before, watched or not.
  c.Close();
  EXPECT_TRUE(WaitUntil([&] { return front.server().OpenConnections() == 0; }));
}

}  // namespace
}  // namespace velmo::net
