/*
 * Sends raw client requests through a front server that relays them with the handler from proxyTo,
 * and compares what arrives on each side. Where there is a backend, it is an ordinary HTTP server
 * if that will do, and a RawBackend writing bytes by hand if the answer has to break off or switch
 * protocols. Streaming tests hold one side back until an atomic flag shows that the other has the
 * first piece, so a proxy that buffered would make the wait fail. The query cleaning is checked
 * first as a function and then through the proxy.
 */
#include "net/proxy/ReverseProxy.h"

#include <gtest/gtest.h>

#include "net/proxy/ProxyQuery.h"
#include "net/ProxyTestKit.h"

namespace velmo::net {
namespace {

using namespace proxytest;

// What the gateway does around the proxy: headers set before it runs.
HandlerPtr withGatewayHeaders(HandlerPtr inner) {
  // The fields are in w before inner runs, so the proxy finds them there when it adds the
  // backend's header. inner is captured by value, so the returned handler keeps its own copy of
  // the pointer.
  return HandlerFunc([inner](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().set("X-Content-Type-Options", "nosniff");
    w.Header().set("Access-Control-Allow-Origin", "*");
    co_await inner->Serve(w, r);
  });
}

TEST(ReverseProxy, HopByHopFieldsStayOnTheirHopBothWays) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen, [](ResponseWriter& w, const Seen&) -> Task<void> {
    Headers& h = w.Header();
    // Naming X-Drop in Connection makes it a field of this hop too, so it must go along with the
    // standard ones, while X-End passes.
    h.insert("Connection", "X-Drop");
    h.insert("X-Drop", "1");
    h.insert("Keep-Alive", "timeout=5");
    h.insert("Proxy-Authenticate", "Basic");
    h.insert("Upgrade", "nothing");
    h.insert("X-End", "kept");
    (void)co_await w.Write("ok");
  }));
  TestServer front(proxyTo(backend.addr()));
  RawConn c(front.addr());
  auto res = c.RoundTrip(
      "GET /a HTTP/1.1\r\nHost: front.example\r\nConnection: keep-alive, X-Private\r\nX-Private: secret\r\n"
      "Keep-Alive: timeout=9\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
      "Te: trailers, deflate\r\nTrailer: X-T\r\nUpgrade: h2c\r\nForwarded: for=6.6.6.6\r\n"
      "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-Host: evil\r\nX-Forwarded-Proto: https\r\n"
      "Accept-Encoding: gzip\r\nX-Keep: 1\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  ASSERT_EQ(seen->size(), 1u);
  const Headers& h = seen->last().header;
  // X-Private goes because Connection names it. The forwarding fields go as well, and proxyTo sets
  // no new ones. The client sent no User-Agent, so its absence shows that the proxy adds none.
  for (const char* gone : {"Connection", "X-Private", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                           "Trailer", "Upgrade", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                           "X-Forwarded-Proto", "User-Agent"})
    EXPECT_EQ(h.count(gone), 0u) << gone;
  // Te belongs to one hop too, but trailers is passed on so that the backend may send them;
  // deflate is dropped.
  EXPECT_EQ(Get(h, "Te"), "trailers");
  EXPECT_EQ(Get(h, "Accept-Encoding"), "gzip");
  EXPECT_EQ(Get(h, "X-Keep"), "1");
  // The client's Host is kept here, unlike with NewProxy, which puts the backend's address in its
  // place.
  EXPECT_EQ(Get(h, "Host"), "front.example");

  EXPECT_EQ(res["X-End"], "kept");
  for (const char* gone : {"X-Drop", "Keep-Alive", "Proxy-Authenticate", "Upgrade"})
    EXPECT_EQ(res.count(gone), 0u) << gone;
}

TEST(ReverseProxy, AddsBackendFieldsToThoseAlreadySet) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen, [](ResponseWriter& w, const Seen&) -> Task<void> {
    w.Header().set("Access-Control-Allow-Origin", "https://app.example");
    w.Header().set("Content-Type", "application/json");
    (void)co_await w.Write("{}");
  }));
  TestServer front(withGatewayHeaders(proxyTo(backend.addr())));
  RawConn c(front.addr());
  auto res = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  // Walks the fields because a lookup by name would give only one. Both values must be there, the
  // gateway's first: the backend's field is added, not set over it.
  std::vector<std::string> acao;
  for (const auto& f : res.base())
    if (beast::iequals(f.name_string(), "Access-Control-Allow-Origin")) acao.emplace_back(f.value());
  EXPECT_EQ(acao, (std::vector<std::string>{"*", "https://app.example"}));
  EXPECT_EQ(res["Content-Length"], "2");
  EXPECT_EQ(res.body(), "{}");
}

TEST(ReverseProxy, StreamsEachPieceToTheClientWhileTheBackendIsStillWriting) {
  std::atomic<bool> clientGotFirst{false};
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen, [&](ResponseWriter& w, const Seen&) -> Task<void> {
    w.Header().set("Content-Type", "text/event-stream");
    (void)co_await w.Write("data: first\n\n");
    (void)co_await w.Flush();
    // The second piece only once the client has shown it holds the first.
    EXPECT_TRUE(co_await WaitFor([&] { return clientGotFirst.load(); }));
    (void)co_await w.Write("data: second\n\n");
  }));
  TestServer front(proxyTo(backend.addr()));
  RawConn c(front.addr());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // The backend does not write the second piece until clientGotFirst is set below, so reading the
  // first here proves that it was passed on while the answer was still open.
  std::string got = c.ReadUntil("data: first\n\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("data: first"), std::string::npos);
  EXPECT_EQ(got.find("second"), std::string::npos);
  clientGotFirst = true;
  got += c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(got.find("data: second"), std::string::npos) << got;
}

TEST(ReverseProxy, RelaysTrailers) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen, [](ResponseWriter& w, const Seen&) -> Task<void> {
    // The field is announced in the header and its value set only after the body has been flushed,
    // so it has to travel behind the last chunk.
    w.Header().set("Trailer", "X-Checksum");
    (void)co_await w.Write("payload");
    (void)co_await w.Flush();
    w.Trailer().set("X-Checksum", "abc123");
  }));
  TestServer front(proxyTo(backend.addr()));
  RawConn c(front.addr());
  auto res = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nTe: trailers\r\n\r\n");
  EXPECT_EQ(res.body(), "payload");
  EXPECT_EQ(res["Trailer"], "X-Checksum");
  EXPECT_EQ(res["X-Checksum"], "abc123");  // the parser adds trailer fields to the message
  EXPECT_EQ(Get(seen->last().header, "Te"), "trailers");
}

// Also with the client watched from the handler's start: taking the connection
// over ends the watch, and the joined connections end only when a side closes.
TEST(ReverseProxy, JoinsBothConnectionsAfterAProtocolSwitch) {
  for (auto watchDelay : {ServerConfig{}.clientWatchDelay, std::chrono::nanoseconds::zero()}) {
    SCOPED_TRACE(watchDelay.count());
    std::atomic<bool> backendSawEnd{false};
    std::mutex mu;
    std::string upgradeRequest;
    RawBackend backend([&](int fd) {
      std::string head = RawBackend::ReadHeader(fd);
      {
        std::lock_guard lock(mu);
        upgradeRequest = head.substr(0, head.find("\r\n\r\n") + 4);
      }
      // hello| goes out together with the 101, so the proxy may read it along with the header and
      // must still hand it to the client.
      RawBackend::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhello|");
      std::string early = head.substr(head.find("\r\n\r\n") + 4);
      // early| is echoed from here if it came with the header, or from the loop if it came later;
      // the client sees the same bytes.
      if (!early.empty()) RawBackend::SendAll(fd, early);
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        RawBackend::SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      backendSawEnd = true;
    });
    ServerConfig cfg;
    // With one thread, neither direction of the joined connections may block the other.
    cfg.threads = 1;
    cfg.clientWatchDelay = watchDelay;
    TestServer front(withGatewayHeaders(proxyTo(backend.addr())), cfg);
    RawConn c(front.addr());
    // Bytes of the new protocol may follow the request at once.
    c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly|");
    std::string got = c.ReadUntil("early|");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
    EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
    EXPECT_NE(got.find("Upgrade: echo"), std::string::npos) << got;
    // Nothing may be lost or swapped at the switch: the backend wrote hello| before it echoed
    // early|.
    EXPECT_NE(got.find("\r\n\r\nhello|early|"), std::string::npos) << got;
    c.Send("ping");
    EXPECT_EQ(c.ReadUntil("ping"), "ping");
    c.Close();
    // Closing the client has to reach the backend, where recv then returns 0 or less, and the
    // front must let go of its own connection as well.
    EXPECT_TRUE(WaitUntil([&] { return backendSawEnd.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return front.server().OpenConnections() == 0; }));
    std::lock_guard lock(mu);
    // Connection and Upgrade normally stay on their hop, but for a switch the proxy has to send
    // them again. The hop-by-hop test sends Upgrade without naming it in Connection, and there it
    // is dropped.
    EXPECT_NE(upgradeRequest.find("Connection: Upgrade\r\n"), std::string::npos) << upgradeRequest;
    EXPECT_NE(upgradeRequest.find("Upgrade: echo\r\n"), std::string::npos) << upgradeRequest;
  }
}

TEST(ReverseProxy, RefusesASwitchToAProtocolNobodyAskedFor) {
  LogCapture log;
  RawBackend backend([](int fd) {
    RawBackend::ReadHeader(fd);
    // The client asked for echo and the backend switches to other, so the 101 becomes a 502 for
    // the client.
    RawBackend::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n");
  });
  TestServer front(proxyTo(backend.addr()));
  RawConn c(front.addr());
  auto res = c.RoundTrip("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  EXPECT_EQ(res.result_int(), 502);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("http: proxy error: backend tried to switch protocol")) << log.lines()[0];
}

TEST(ReverseProxy, AnswersBadGatewayWithEmptyBodyWhenTheBackendIsDown) {
  LogCapture log;
  TestServer front(withGatewayHeaders(proxyTo("127.0.0.1:" + std::to_string(DeadPort()))));
  RawConn c(front.addr());
  auto res = c.RoundTrip("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("http: proxy error: ")) << lines[0];
  // Leaving out the first letter accepts both Connection refused and connection refused.
  EXPECT_NE(lines[0].find("onnection refused"), std::string::npos) << lines[0];
}

TEST(ReverseProxy, CutsTheClientOffWhenTheBackendBodyBreaksOff) {
  struct Case {
    std::string answer;  // what the backend sends before it closes
    std::string framing;
    std::string lastBytes;
  };
  // By the time the backend closes, the 200 has been sent, so the status can no longer tell of the
  // failure. The client learns it from the framing: 10 of 100 bytes in the first case, no closing
  // zero-size chunk in the second.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "Content-Length: 100\r\n", "0123456789"},
      // A chunked answer must not reach the client looking complete.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n", "Transfer-Encoding: chunked\r\n",
       "0123456789\r\n"},
  };
  for (const Case& tc : cases) {
    LogCapture log;
    RawBackend backend([&](int fd) {
      RawBackend::ReadHeader(fd);
      RawBackend::SendAll(fd, tc.answer);
    });
    TestServer front(proxyTo(backend.addr()));
    RawConn c(front.addr());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.ReadUntilClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find(tc.framing), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(tc.lastBytes)) << got;
    // The log line may come after the client has seen the close, so wait for it before counting.
    EXPECT_TRUE(WaitUntil([&] { return log.lines().size() == 1; }));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("http: proxy read error during body copy: ")) << lines[0];
  }
}

TEST(ReverseProxy, PassesEncodedBodiesThroughUntouched) {
  // The length is given because the data holds zero bytes, and a string built from the pointer
  // alone would stop at the first one.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
                       25);
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen, [&](ResponseWriter& w, const Seen&) -> Task<void> {
    w.Header().set("Content-Encoding", "gzip");
    w.Header().set("Content-Type", "text/plain");
    (void)co_await w.Write(gz);
  }));
  TestServer front(proxyTo(backend.addr()));
  RawConn c(front.addr());
  auto res = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n");
  EXPECT_EQ(Get(seen->last().header, "Accept-Encoding"), "gzip, br");
  EXPECT_EQ(res["Content-Encoding"], "gzip");
  EXPECT_EQ(res["Content-Length"], std::to_string(gz.size()));
  EXPECT_EQ(res.body(), gz);

  // And nothing asks for compression on the client's behalf.
  RawConn c2(front.addr());
  (void)c2.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(seen->last().header.count("Accept-Encoding"), 0u);
}

TEST(ReverseProxy, StreamsARequestBodyAsItArrives) {
  std::atomic<bool> gotFirstBytes{false};
  std::mutex mu;
  std::string body;
  TestServer backend(HandlerFunc([&](ResponseWriter& w, Request& r) -> Task<void> {
    std::string all;
    char buf[1024];
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(asio::buffer(buf));
      if (!n || *n == 0) break;
      all.append(buf, *n);
      gotFirstBytes = true;
    }
    {
      std::lock_guard lock(mu);
      body = all;
    }
    // The answer names the framing the backend saw: a body of known length keeps its
    // Content-Length and a chunked one stays chunked, where NewProxy would have measured it first.
    std::string answer = r.chunked ? "chunked" : "length " + std::to_string(r.contentLength);
    (void)co_await w.Write(answer);
  }));
  TestServer front(proxyTo(backend.addr()));

  struct Case {
    std::string head;
    std::string firstPart;
    std::string rest;
    std::string answer;
  };
  const Case cases[] = {
      {"Content-Length: 10\r\n", "01234", "56789", "length 10"},
      {"Transfer-Encoding: chunked\r\n", "5\r\n01234\r\n", "5\r\n56789\r\n0\r\n\r\n", "chunked"},
  };
  for (const Case& tc : cases) {
    // Both cases share the backend, so without this reset the second case would pass its wait at
    // once.
    gotFirstBytes = false;
    RawConn c(front.addr());
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n" + tc.firstPart);
    // The backend holds the first half before the client has sent the second.
    ASSERT_TRUE(WaitUntil([&] { return gotFirstBytes.load(); })) << tc.head;
    c.Send(tc.rest);
    auto res = c.ReadResponse();
    EXPECT_EQ(res.body(), tc.answer);
    std::lock_guard lock(mu);
    EXPECT_EQ(body, "0123456789");
  }
}

TEST(ReverseProxy, ClosesTheBackendConnectionWhenTheClientGoesAway) {
  std::atomic<bool> backendStopped{false};
  std::atomic<int> requests{0};
  TestServer backend(HandlerFunc([&](ResponseWriter& w, Request&) -> Task<void> {
    requests++;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // An endless stream: it only ends when a write fails.
    for (int i = 0; i < 10000; ++i) {
      // A write or flush that returns an error ends the stream; that is how the handler learns
      // that the proxy has closed the connection.
      if (co_await w.Write("tick\n")) break;
      if (co_await w.Flush()) break;
      t.expires_after(1ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    backendStopped = true;
  }));
  TestServer front(proxyTo(backend.addr()));
  {
    // The inner block ends the client: destroying c closes its connection in mid-stream.
    RawConn c(front.addr());
    c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("tick").find("tick"), std::string::npos);
  }
  EXPECT_TRUE(WaitUntil([&] { return backendStopped.load(); }));
  EXPECT_EQ(requests.load(), 1);
}

TEST(ProxyQuery, RewritesOnlyQueriesWithSemicolonsOrBadEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Pairs are split at & alone, so b=2;c=3 is one pair and goes as a whole. One bad pair makes the
  // rest be written anew: sorted by name, a space as +, and a bare z as z=. So
  // sp=a%20b&e=%C3%A9;&z loses e and becomes sp=a+b&z=. A cut-off escape such as %4 is bad too,
  // and if nothing is left the result is empty.
  const Case cases[] = {
      {"", ""},
      {"b=2&a=1", "b=2&a=1"},             // left exactly as sent
      {"q=a+b&p=%41&x", "q=a+b&p=%41&x"},  // valid escapes: untouched
      {"b=2;c=3&a=1", "a=1"},             // the pair with ";" is dropped
      {"x=%zz&b=1&a=2&a=1", "a=2&a=1&b=1"},  // sorted by name, values in order
      {"k=%4", ""},
      {"sp=a%20b&e=%C3%A9;&z", "sp=a+b&z="},
      {"%=1&ok=%2F", "ok=%2F"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanQueryParams(c.in), c.out) << c.in;
}

TEST(ReverseProxy, SendsTheCleanedQuery) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  TestServer front(proxyTo(backend.addr()));
  RawConn c(front.addr());
  (void)c.RoundTrip("GET /p?b=2;x&a=%zz&c=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  // b=2;x has a semicolon and a=%zz a bad escape, so c=3 alone is left.
  EXPECT_EQ(seen->last().target, "/p?c=3");
  (void)c.RoundTrip("GET /p%20q?b=2&a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/p%20q?b=2&a=1");
}

}  // namespace
}  // namespace velmo::net
