/*
 * Runs HttpClient against live servers and checks both ends of each exchange. A server's handler
 * stores the request it got in a Seen and then answers; the test compares the client's result and
 * that Seen once Do has returned. Each Seen is declared before the server whose handler refers to
 * it, so it is destroyed after that server. The proxy test uses a second such server as the proxy
 * and names it in an environment variable for its own scope.
 */
#include "net/client/HttpClient.h"

#include <stdlib.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "net/LiveServer.h"

namespace velmo::net {
namespace {

using namespace std::chrono_literals;
using testing::LiveServer;

// What the server saw of the last request.
struct Seen {
  std::string method, target, body;
  Headers header;
};

// The handler keeps a reference to seen and fills it before it writes the answer, so a test that
// has its answer finds the request recorded.
HandlerFn recorder(Seen& seen) {
  return [&seen](ResponseWriter& w, Request& r) -> Task<void> {
    seen.method = r.method;
    seen.target = r.target;
    seen.header = r.header;
    // One Seen serves several requests in a test, and the loop below only appends.
    seen.body.clear();
    char buf[4096];
    for (;;) {
      auto n = co_await r.body->Read(asio::buffer(buf));
      if (!n || *n == 0) break;
      seen.body.append(buf, *n);
    }
    // The wait of 2 s outlasts the 200 ms limit that the failure test sets, so the client gives up
    // first.
    if (r.path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(2s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    w.Header().insert("X-Multi", "a");
    w.Header().insert("X-Multi", "b");
    w.WriteHeader(r.path == "/missing" ? 404 : 201);
    (void)co_await w.Write("answer:" + seen.body);
  };
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  Seen seen;
  LiveServer srv(recorder(seen));
  HttpClient::Request req;
  req.method = "POST";
  req.url = "http://" + srv.addr() + "/p?q=1";
  req.header.set("X-Token", "abc");
  req.header.set("X-Empty", "");
  req.body = "payload";
  auto resp = HttpClient().Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "answer:payload");
  std::vector<std::string> values;
  // Walks all fields because X-Multi comes twice, and both values must arrive in the order sent.
  for (const auto& f : resp->header)
    if (f.name_string() == "X-Multi") values.emplace_back(f.value());
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/p?q=1");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.header["X-Token"], "abc");
  EXPECT_EQ(seen.header.count("X-Empty"), 1u) << "an empty value is still sent";
  EXPECT_EQ(seen.header.count("Expect"), 0u);

  req.method = "GET";
  req.url = "http://" + srv.addr() + "/missing";
  req.body.clear();
  resp = HttpClient().Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404) << "any status is an answer";
  EXPECT_EQ(seen.method, "GET");
}

TEST(HttpClient, StatusOnlyLeavesTheBodyUnread) {
  Seen seen;
  LiveServer srv(recorder(seen));
  HttpClient::Request req;
  req.url = "http://" + srv.addr() + "/";
  req.readBody = false;
  auto resp = HttpClient().Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "");
}

TEST(HttpClient, FailuresNameTheRequest) {
  Seen seen;
  LiveServer srv(recorder(seen));
  HttpClient::Request req;
  req.url = "http://" + srv.addr() + "/slow";
  req.timeout = 200ms;
  auto resp = HttpClient().Do(req);
  ASSERT_FALSE(resp);
  // Searching backwards from position 0 can match only at the start, so the text must begin with
  // the method and URL.
  EXPECT_EQ(resp.error().Text().rfind("GET http://" + srv.addr() + "/slow: ", 0), 0u) << resp.error().Text();

  std::string addr = srv.addr();
  (void)srv.Stop(100ms);
  req.url = "http://" + addr + "/";
  req.timeout = 5s;
  EXPECT_FALSE(HttpClient().Do(req)) << "nothing listens any more";
  req.url = "not a url";
  EXPECT_FALSE(HttpClient().Do(req));
}

TEST(HttpClient, ProxyFromTheEnvironmentOnlyWhenAsked) {
  Seen target, proxy;
  LiveServer srv(recorder(target));
  LiveServer viaProxy(recorder(proxy));
  ScopedEnv http("http_proxy", "http://" + viaProxy.addr());
  ScopedEnv noProxy("no_proxy", "");
  HttpClient::Request req;
  req.url = "http://" + srv.addr() + "/direct";
  req.timeout = 5s;
  ASSERT_TRUE(HttpClient().Do(req));
  EXPECT_EQ(target.target, "/direct");
  EXPECT_EQ(proxy.target, "");

  req.proxyFromEnvironment = true;
  req.url = "http://" + srv.addr() + "/proxied";
  ASSERT_TRUE(HttpClient().Do(req));
  // A proxy is sent the whole URL as target, where the direct request above carried only the path.
  EXPECT_EQ(proxy.target, "http://" + srv.addr() + "/proxied");
}

}  // namespace
}  // namespace velmo::net
