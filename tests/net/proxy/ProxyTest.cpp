/*
 * Checks forwarding end to end. In the usual set-up a client connection writes raw HTTP to a front
 * server, whose NewProxy handler passes the request to a backend server; the backend's handler
 * notes what reached it, and the test compares that note and the answer with what the client sent.
 * A Backend holds the target, the token and the transport with its idle connections, while the
 * path prefix and the body limit go with the forwarding call. The last test has no front server:
 * it calls Forward itself, so that it can count idle connections from the executor it forwarded
 * on.
 */
#include "net/proxy/Proxy.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <set>
#include <thread>

#include "net/Gate.h"
#include "net/ProxyTestKit.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"

namespace velmo::net {
namespace {

using namespace net::proxytest;
namespace http = net::http;

// 64 << 20 is 67108864 bytes, the figure the chunked upload test expects as text in
// Content-Length. The limit covers bodies of undeclared length only.
constexpr std::int64_t kLimit = 64 << 20;

// The target has to be a complete absolute URI, scheme included. Tests of odd targets parse their
// own URL and call FromUrl directly. An empty token leaves the client's Authorization alone.
std::shared_ptr<const Backend> fixed(const std::string& target, std::string_view token = "") {
  return Backend::FromUrl(*boost::urls::parse_absolute_uri(target), token);
}

// A front server forwarding with NewProxy to one backend.
struct Forwarding {
  explicit Forwarding(std::shared_ptr<SeenLog> seen, std::string token = "", std::string targetSuffix = "",
                      std::string prefix = "/velmo-api")
      : backend(RecordingBackend(seen)), front(NewProxy(prefix, kLimit, fixed(backend.url() + targetSuffix, token))) {}

  // Must stay declared before front: members are built in this order, and front's initializer
  // already needs backend.url(). Destruction runs the other way, so the front goes away while its
  // backend still stands.
  TestServer backend;
  TestServer front;
};

TEST(Proxy, RewritesPathQueryAndHost) {
  struct Case {
    const char* suffix;   // the target after host:port
    const char* request;  // the request-target the client sends
    const char* sent;     // what the backend receives
  };
  // The target's own path is dropped and its query goes first: "/base/path?k=v" with
  // "/velmo-api/a?b=c" gives "/a?k=v&b=c". The prefix comes off once, so "/velmo-api/velmo-api/x"
  // keeps the second one, and a path without it passes whole. In the path %2F arrives as a slash
  // while %20 stays escaped; in the query %2F stays as sent.
  const Case cases[] = {
      {"", "/velmo-api", "/"},
      {"", "/velmo-api/", "/"},
      {"", "/velmo-api/v1/health?x=1&y=%2F", "/v1/health?x=1&y=%2F"},
      {"/base/path?k=v", "/velmo-api/a?b=c", "/a?k=v&b=c"},
      {"/base/path?k=v", "/velmo-api/a", "/a?k=v"},
      {"", "/velmo-api/a%2Fb/c", "/a/b/c"},
      {"", "/velmo-api/sp%20ace", "/sp%20ace"},
      {"", "/velmo-api/velmo-api/x", "/velmo-api/x"},
      {"", "/elsewhere/x", "/elsewhere/x"},
  };
  for (const Case& tc : cases) {
    // A new log and a new pair of servers for each case, so a size of 1 means this request arrived
    // exactly once.
    auto seen = std::make_shared<SeenLog>();
    Forwarding f(seen, "", tc.suffix);
    RawConn c(f.front.addr());
    auto res = c.RoundTrip(std::string("GET ") + tc.request + " HTTP/1.1\r\nHost: front.example\r\n\r\n");
    EXPECT_EQ(res.result_int(), 200) << tc.request;
    ASSERT_EQ(seen->size(), 1u) << tc.request;
    EXPECT_EQ(seen->last().target, tc.sent) << tc.request;
    // The backend sees its own address as Host, not the front.example the client sent.
    EXPECT_EQ(Get(seen->last().header, "Host"), f.backend.addr()) << tc.request;
  }
}

TEST(Proxy, SetsForwardingHeadersAndTheBackendToken) {
  struct Case {
    std::string token;
    std::string wantAuthorization;
  };
  // A configured token replaces the client's Authorization; without one the client's Basic value
  // goes through unchanged.
  const Case cases[] = {{"s3cret", "Bearer s3cret"}, {"", "Basic dTpw"}};
  for (const Case& tc : cases) {
    auto seen = std::make_shared<SeenLog>();
    Forwarding f(seen, tc.token);
    RawConn c(f.front.addr());
    (void)c.RoundTrip(
        "GET /velmo-api/x HTTP/1.1\r\nHost: front.example:8080\r\nAuthorization: Basic dTpw\r\n"
        "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: https\r\nForwarded: for=203.0.113.9\r\n\r\n");
    ASSERT_EQ(seen->size(), 1u);
    const net::Headers& h = seen->last().header;
    EXPECT_EQ(GetAll(h, "X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(Get(h, "X-Forwarded-Host"), "front.example:8080");
    EXPECT_EQ(Get(h, "X-Forwarded-Proto"), "http");
    EXPECT_EQ(h.count("Forwarded"), 0u);
    EXPECT_EQ(GetAll(h, "Authorization"), std::vector<std::string>{tc.wantAuthorization}) << tc.token;
  }
}

// What the gateway keeps back goes nowhere, on either road to the backend:
// straight on, and after a body of undeclared length was read first.
TEST(Proxy, LeavesOutTheScrubsFieldsAndCookies) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  // The first list names header fields and the second names cookies. The requests below also spell
  // the field in lower case, which must not let it through.
  auto scrub = std::make_shared<const RequestScrub>(std::vector<std::string>{"X-Velmo-Proxy-Secret"},
                                                    std::vector<std::string>{"velmo_session", "velmo_sso_state"});
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(backend.url()), nullptr, scrub));
  const std::string fields =
      "Host: h\r\nCookie: a=1; velmo_session=s1; b=2\r\nX-Velmo-Proxy-Secret: p\r\nCookie: velmo_sso_state=x\r\n"
      "x-velmo-proxy-secret: q\r\nX-Velmo-Proxy-Secret-Not: kept\r\nCookie: c=3\r\n";
  const std::string requests[] = {
      "GET /velmo-api/x HTTP/1.1\r\n" + fields + "\r\n",
      "POST /velmo-api/x HTTP/1.1\r\n" + fields + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
  };
  // The log is shared by both requests, so the expected size grows by one each round.
  std::size_t n = 0;
  for (const std::string& req : requests) {
    RawConn c(front.addr());
    EXPECT_EQ(c.RoundTrip(req).result_int(), 200) << req;
    ASSERT_EQ(seen->size(), ++n);
    const net::Headers h = seen->last().header;
    // Each Cookie field is edited on its own: the first loses its middle pair, the second held
    // nothing but a dropped cookie and disappears, and the third stays a separate field instead of
    // being merged.
    EXPECT_EQ(GetAll(h, "Cookie"), (std::vector<std::string>{"a=1; b=2", "c=3"})) << req;
    EXPECT_EQ(h.count("X-Velmo-Proxy-Secret"), 0u) << req;
    // Names must match whole; one that merely begins with a scrubbed name is kept.
    EXPECT_EQ(Get(h, "X-Velmo-Proxy-Secret-Not"), "kept") << req;
  }
}

// A backend that counts the body instead of keeping it.
struct Counted {
  std::int64_t bytes = -1;
  std::int64_t declared = 0;
  bool chunked = false;
  std::string lengthField;
};

TEST(Proxy, BuffersAChunkedBodyUpToTheLimitAndRefusesOneByteMore) {
  // Guards got, which the backend's handler appends to and the test body reads.
  std::mutex mu;
  std::vector<Counted> got;
  TestServer backend(net::HandlerFunc([&](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    Counted c{0, r.contentLength, r.chunked, Get(r.header, "Content-Length")};
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(net::asio::buffer(buf.get(), 1 << 16));
      // A read error ends the loop just as the end of the body does, so a body cut short shows up
      // as a smaller count.
      if (!n || *n == 0) break;
      c.bytes += static_cast<std::int64_t>(*n);
    }
    {
      // The inner block releases the lock before the co_await below, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mu);
      got.push_back(c);
    }
    (void)co_await w.Write("stored");
  }));
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(backend.url())));

  const std::string block(1 << 20, 'z');
  auto chunkedBody = [&](std::int64_t size) {
    std::string out;
    // Sixteen bytes a chunk are enough for the framing: a full chunk has "100000" and two line
    // breaks, 10 bytes. The extra 32 cover a short last chunk and the closing "0".
    out.reserve(static_cast<std::size_t>(size) + (size >> 20) * 16 + 32);
    for (std::int64_t left = size; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20));
      char head[32];
      int len = std::snprintf(head, sizeof head, "%zx\r\n", n);
      out.append(head, static_cast<std::size_t>(len)).append(block.data(), n).append("\r\n");
      left -= static_cast<std::int64_t>(n);
    }
    out.append("0\r\n\r\n");
    return out;
  };

  {
    RawConn c(front.addr());
    c.Send("POST /velmo-api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send(chunkedBody(kLimit));
    auto res = c.ReadResponse();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "stored");
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, kLimit);
    // The client declared no length. The backend sees an exact one and no chunking, because the
    // proxy read the whole body before sending it on.
    EXPECT_EQ(got[0].declared, kLimit);
    EXPECT_FALSE(got[0].chunked);
    EXPECT_EQ(got[0].lengthField, "67108864");
  }
  {
    RawConn c(front.addr());
    c.Send("POST /velmo-api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The refusal may come while the body is still going out, so sending has its own thread and
    // this one reads. A failed send is acceptable here, hence TrySend with its result ignored. The
    // join must come before c goes out of scope, as the thread uses it by reference.
    std::thread sender([&] { (void)c.TrySend(chunkedBody(kLimit + 1)); });
    auto res = c.ReadResponse();
    c.ShutdownWrite();
    sender.join();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "read request body: http: request body too large\n");
    EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
    std::lock_guard lock(mu);
    // The one entry is the accepted upload from the block above.
    EXPECT_EQ(got.size(), 1u) << "no request may reach the backend";
  }
}

// "zz" is no valid chunk size, so reading the body fails. That gets the same 413 as an oversized
// body, and the length check makes sure a reason follows the fixed prefix.
TEST(Proxy, AnswersBodyReadFailuresItself) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(backend.url())));

  RawConn c(front.addr());
  auto res = c.RoundTrip(
      "POST /velmo-api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot hex\r\n0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_TRUE(res.body().starts_with("read request body: ")) << res.body();
  EXPECT_GT(res.body().size(), std::string("read request body: \n").size());
  EXPECT_EQ(seen->size(), 0u);
}

// A target no request can reach is accepted; each request fails as a
// transport failure does, with the reason worked out once.
TEST(Proxy, AnswersBadGatewayForATargetNoRequestCanReach) {
  struct Case {
    const char* target;
    const char* logged;
  };
  // "localhost:8080" is a valid URI whose scheme is "localhost", so it parses and fails only as a
  // protocol. "http:/no-authority" has a path but no authority, which leaves the host empty.
  const Case cases[] = {
      {"localhost:8080", "http: proxy error: unsupported protocol scheme \"localhost\""},
      {"ftp://127.0.0.1:21", "http: proxy error: unsupported protocol scheme \"ftp\""},
      {"http:/no-authority", "http: proxy error: invalid address \"\": no host"},
      {"http://127.0.0.1:0/", "http: proxy error: invalid port in address \"127.0.0.1:0\""},
  };
  for (const Case& tc : cases) {
    auto url = boost::urls::parse_uri(tc.target);
    ASSERT_TRUE(url) << tc.target;
    std::shared_ptr<const Backend> b = Backend::FromUrl(*url, "");
    // The fault is known as soon as the Backend is built, before any request is made.
    EXPECT_TRUE(b->fault()) << tc.target;
    TestServer front(NewProxy("/velmo-api", kLimit, b));
    LogCapture log;
    RawConn c(front.addr());
    auto res = c.RoundTrip("GET /velmo-api/x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(res.result_int(), 502) << tc.target;
    // The reason goes to the log alone, as exactly one line; the client gets an empty body.
    EXPECT_EQ(res.body(), "") << tc.target;
    EXPECT_EQ(log.lines(), std::vector<std::string>{tc.logged}) << tc.target;
  }
}

TEST(Proxy, StreamsABodyOfDeclaredLengthWithoutBuffering) {
  // Atomic because the backend's handler writes these while the test polls and reads them.
  std::atomic<bool> gotFirstBytes{false};
  std::atomic<std::int64_t> total{0};
  TestServer backend(net::HandlerFunc([&](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    char buf[4096];
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(net::asio::buffer(buf));
      if (!n || *n == 0) break;
      total += static_cast<std::int64_t>(*n);
      gotFirstBytes = true;
    }
    const std::string answer = std::to_string(r.contentLength);
    (void)co_await w.Write(answer);
  }));
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(backend.url())));
  RawConn c(front.addr());
  // Larger than the limit, which applies only to bodies of unknown length.
  const std::int64_t size = kLimit + 4096;
  c.Send("PUT /velmo-api/big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  const std::string first(1 << 20, 'a');
  c.Send(first);
  // The rest of the body is sent only after the backend has read something. A proxy that collected
  // the whole body first would never get past this wait.
  ASSERT_TRUE(WaitUntil([&] { return gotFirstBytes.load(); })) << "the backend should read before the body ends";
  const std::string rest(static_cast<std::size_t>(size) - first.size(), 'b');
  c.Send(rest);
  auto res = c.ReadResponse();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), std::to_string(size));
  EXPECT_EQ(total.load(), size);
}

// The prefix belongs to the forwarding call, the token to the Backend: one
// Backend serves handlers of different prefixes, and another token is another Backend.
TEST(Proxy, OneBackendServesEveryPrefixWithItsOwnToken) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  // Shared by the first two fronts, so whatever differs between them comes from the prefix given
  // to NewProxy.
  std::shared_ptr<const Backend> tok = fixed(backend.url(), "tok");
  TestServer first(NewProxy("/one", kLimit, tok));
  TestServer second(NewProxy("/two", kLimit, tok));
  TestServer otherToken(NewProxy("/two", kLimit, fixed(backend.url(), "tok2")));

  RawConn a(first.addr());
  (void)a.RoundTrip("GET /one/x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/x");
  EXPECT_EQ(Get(seen->last().header, "Authorization"), "Bearer tok");
  RawConn b(second.addr());
  (void)b.RoundTrip("GET /one/y HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/one/y") << "the second handler's prefix applies";
  (void)b.RoundTrip("GET /two/z HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/z");
  RawConn c(otherToken.addr());
  (void)c.RoundTrip("GET /two/z HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/z");
  EXPECT_EQ(Get(seen->last().header, "Authorization"), "Bearer tok2");
}

TEST(Proxy, ReusesBackendConnectionsAcrossRequests) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(backend.url())), 1);
  for (int i = 0; i < 4; ++i) {
    // Since no client connection is kept, any reuse the backend sees must come from the front's
    // own pool.
    RawConn c(front.addr());  // a new client connection each time
    auto res = c.RoundTrip("GET /velmo-api/n HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(res.result_int(), 200);
  }
  std::set<std::string> peers;
  // remoteAddr includes the peer's port, so distinct values stand for distinct connections.
  for (const Seen& s : seen->all()) peers.insert(s.remoteAddr);
  EXPECT_EQ(seen->size(), 4u);
  EXPECT_EQ(peers.size(), 1u);
}

// Forwards one GET of path to b in the calling context, to its end.
Task<int> forwardOnce(const Backend& b, std::string path = "/velmo-api/n") {
  ResponseRecorder rec;
  TestRequest req("GET", path);
  co_await Forward(rec, req, "/velmo-api", kLimit, b);
  co_return rec.status();
}

// Two Backends for one address never share a connection, and a retired one
// keeps none: its idle connections close at once, and one that a request
// under way brings back afterwards is closed instead of pooled.
TEST(Proxy, ARetiredBackendKeepsNoConnection) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  // Same address but a Transport each, so the idle counts below can be told apart.
  std::shared_ptr<Backend> a = Backend::New("http", backend.addr(), "", "a", std::make_shared<Transport>());
  std::shared_ptr<Backend> b = Backend::New("http", backend.addr(), "", "b", std::make_shared<Transport>());
  RunTask([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(co_await forwardOnce(*a), 200);
    EXPECT_EQ(co_await forwardOnce(*b), 200);
    // The count is asked for with the executor forwardOnce ran on, which is why the checks sit
    // inside this coroutine.
    EXPECT_EQ(a->transport().IdleConnections(ex, a->endpoint()), 1u);
    EXPECT_EQ(b->transport().IdleConnections(ex, b->endpoint()), 1u);
    a->Retire();
    EXPECT_TRUE(a->retired());
    EXPECT_EQ(a->transport().IdleConnections(ex, a->endpoint()), 0u);
    EXPECT_EQ(b->transport().IdleConnections(ex, b->endpoint()), 1u) << "another Backend's connections stay";
  }());
  std::set<std::string> peers;
  for (const Seen& s : seen->all()) peers.insert(s.remoteAddr);
  EXPECT_EQ(peers.size(), 2u) << "one connection each";

  // The run without Retire is the control: it shows that the connection would otherwise return to
  // the pool.
  for (bool retire : {false, true}) {
    testing::Gate gate;
    TestServer slow(HandlerFunc([&](ResponseWriter& w, Request&) -> Task<void> {
      co_await gate.Wait();
      (void)co_await w.Write("late");
    }));
    std::shared_ptr<Backend> c = Backend::New("http", slow.addr(), "", "", std::make_shared<Transport>());
    RunTask([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      bool done = false;
      int status = 0;
      // The coroutine reaches its captures through this lambda object, so the lambda, done and
      // status must outlive it. The wait for done further down ensures that.
      auto request = [&]() -> Task<void> {
        status = co_await forwardOnce(*c);
        done = true;
      };
      asio::co_spawn(ex, request(), asio::detached);
      // A zero timeout makes WaitEntered a mere poll. Blocking here would hold up the executor
      // that has to run the request.
      EXPECT_TRUE(co_await WaitFor([&] { return gate.WaitEntered(1, std::chrono::seconds(0)); }));
      // The request is now held at the backend, so its connection is in use and not idle when
      // Retire runs.
      if (retire) c->Retire();
      gate.Open();
      EXPECT_TRUE(co_await WaitFor([&] { return done; }));
      // Retiring does not break off a request under way; it still gets its full answer.
      EXPECT_EQ(status, 200);
      EXPECT_EQ(c->transport().IdleConnections(ex, c->endpoint()), retire ? 0u : 1u) << "retired: " << retire;
    }());
  }
}

}  // namespace
}  // namespace velmo::net
