#include "net/proxy/Proxy.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <set>
#include <thread>

#include "net/ProxyTestKit.h"

namespace velmo::net {
namespace {

using namespace net::proxytest;
namespace http = net::http;

constexpr std::int64_t kLimit = 64 << 20;

// The proxy cache lives as long as the process: each target gets a fragment of
// its own, which names a distinct cache entry and takes no part in forwarding.
boost::urls::url uniqueTarget(const std::string& base) {
  static std::atomic<int> n{0};
  boost::urls::url u = *boost::urls::parse_absolute_uri(base);
  u.set_fragment("t" + std::to_string(n++));
  return u;
}

ResolveFunc fixed(const boost::urls::url& target, std::string token = "") {
  Upstream up{target, std::move(token)};
  return [up](const net::Request&) -> Result<Upstream> { return up; };
}

// A front server forwarding with NewProxy to one backend.
struct Forwarding {
  explicit Forwarding(std::shared_ptr<SeenLog> seen, std::string token = "", std::string targetSuffix = "",
                      std::string prefix = "/velmo-api")
      : backend(RecordingBackend(seen)),
        target(uniqueTarget(backend.url() + targetSuffix)),
        front(NewProxy(prefix, kLimit, fixed(target, std::move(token)))) {}

  TestServer backend;
  boost::urls::url target;
  TestServer front;
};

TEST(Proxy, RewritesPathQueryAndHost) {
  struct Case {
    const char* suffix;   // the target after host:port
    const char* request;  // the request-target the client sends
    const char* sent;     // what the backend receives
  };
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
    auto seen = std::make_shared<SeenLog>();
    Forwarding f(seen, "", tc.suffix);
    RawConn c(f.front.addr());
    auto res = c.RoundTrip(std::string("GET ") + tc.request + " HTTP/1.1\r\nHost: front.example\r\n\r\n");
    EXPECT_EQ(res.result_int(), 200) << tc.request;
    ASSERT_EQ(seen->size(), 1u) << tc.request;
    EXPECT_EQ(seen->last().target, tc.sent) << tc.request;
    EXPECT_EQ(Get(seen->last().header, "Host"), f.backend.addr()) << tc.request;
  }
}

TEST(Proxy, SetsForwardingHeadersAndTheBackendToken) {
  struct Case {
    std::string token;
    std::string wantAuthorization;
  };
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

// A backend that counts the body instead of keeping it.
struct Counted {
  std::int64_t bytes = -1;
  std::int64_t declared = 0;
  bool chunked = false;
  std::string lengthField;
};

TEST(Proxy, BuffersAChunkedBodyUpToTheLimitAndRefusesOneByteMore) {
  std::mutex mu;
  std::vector<Counted> got;
  TestServer backend(net::HandlerFunc([&](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    Counted c{0, r.contentLength, r.chunked, Get(r.header, "Content-Length")};
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(net::asio::buffer(buf.get(), 1 << 16));
      if (!n || *n == 0) break;
      c.bytes += static_cast<std::int64_t>(*n);
    }
    {
      std::lock_guard lock(mu);
      got.push_back(c);
    }
    (void)co_await w.Write("stored");
  }));
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(uniqueTarget(backend.url()))));

  const std::string block(1 << 20, 'z');
  auto chunkedBody = [&](std::int64_t size) {
    std::string out;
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
    EXPECT_EQ(got[0].declared, kLimit);
    EXPECT_FALSE(got[0].chunked);
    EXPECT_EQ(got[0].lengthField, "67108864");
  }
  {
    RawConn c(front.addr());
    c.Send("POST /velmo-api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::thread sender([&] { (void)c.TrySend(chunkedBody(kLimit + 1)); });
    auto res = c.ReadResponse();
    c.ShutdownWrite();
    sender.join();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "read request body: http: request body too large\n");
    EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), 1u) << "no request may reach the backend";
  }
}

TEST(Proxy, AnswersBodyReadFailuresAndResolveFailuresItself) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  TestServer broken(NewProxy("/velmo-api", kLimit, [](const net::Request&) -> Result<Upstream> {
    return Error::New("no backend for you");
  }));
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(uniqueTarget(backend.url()))));

  RawConn c(front.addr());
  auto res = c.RoundTrip(
      "POST /velmo-api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot hex\r\n0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_TRUE(res.body().starts_with("read request body: ")) << res.body();
  EXPECT_GT(res.body().size(), std::string("read request body: \n").size());
  EXPECT_EQ(seen->size(), 0u);

  RawConn c2(broken.addr());
  auto bad = c2.RoundTrip("GET /velmo-api/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad.result_int(), 502);
  EXPECT_EQ(bad.body(), "bad upstream: no backend for you\n");
  EXPECT_EQ(bad["X-Content-Type-Options"], "nosniff");
}

TEST(Proxy, StreamsABodyOfDeclaredLengthWithoutBuffering) {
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
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(uniqueTarget(backend.url()))));
  RawConn c(front.addr());
  // Larger than the limit, which applies only to bodies of unknown length.
  const std::int64_t size = kLimit + 4096;
  c.Send("PUT /velmo-api/big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  const std::string first(1 << 20, 'a');
  c.Send(first);
  ASSERT_TRUE(WaitUntil([&] { return gotFirstBytes.load(); })) << "the backend should read before the body ends";
  const std::string rest(static_cast<std::size_t>(size) - first.size(), 'b');
  c.Send(rest);
  auto res = c.ReadResponse();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), std::to_string(size));
  EXPECT_EQ(total.load(), size);
}

TEST(Proxy, CachesOneProxyPerTargetAndTokenWithTheFirstPrefix) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  boost::urls::url target = uniqueTarget(backend.url());
  TestServer first(NewProxy("/one", kLimit, fixed(target, "tok")));
  TestServer second(NewProxy("/two", kLimit, fixed(target, "tok")));
  TestServer otherToken(NewProxy("/two", kLimit, fixed(target, "tok2")));

  RawConn a(first.addr());
  (void)a.RoundTrip("GET /one/x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/x");
  RawConn b(second.addr());
  (void)b.RoundTrip("GET /one/y HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/y") << "served by the proxy made with the first prefix";
  (void)b.RoundTrip("GET /two/z HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/two/z");
  RawConn c(otherToken.addr());
  (void)c.RoundTrip("GET /two/z HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen->last().target, "/z") << "another token is another entry";
  EXPECT_EQ(Get(seen->last().header, "Authorization"), "Bearer tok2");

  EXPECT_EQ(proxyFor(target, "tok", "/three"), proxyFor(target, "tok", "/four"));
  EXPECT_NE(proxyFor(target, "tok", "/one"), proxyFor(target, "tok2", "/one"));
}

TEST(Proxy, ConcurrentFirstUsesAgreeOnOneProxy) {
  boost::urls::url target = uniqueTarget("http://127.0.0.1:9");
  std::vector<std::shared_ptr<net::ReverseProxy>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = proxyFor(target, "t", "/p" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

TEST(Proxy, ReusesBackendConnectionsAcrossRequests) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  TestServer front(NewProxy("/velmo-api", kLimit, fixed(uniqueTarget(backend.url()))), 1);
  for (int i = 0; i < 4; ++i) {
    RawConn c(front.addr());  // a new client connection each time
    auto res = c.RoundTrip("GET /velmo-api/n HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(res.result_int(), 200);
  }
  std::set<std::string> peers;
  for (const Seen& s : seen->all()) peers.insert(s.remoteAddr);
  EXPECT_EQ(seen->size(), 4u);
  EXPECT_EQ(peers.size(), 1u);
}

}  // namespace
}  // namespace velmo::net
