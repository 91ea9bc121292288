// The gateway's route table and middleware, driven through the in-memory recorder.
#include "gateway/Gateway.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/Logger.h"
#include "gateway/Middleware.h"
#include "identity/Errors.h"
#include "identity/HeaderResolver.h"
#include "identity/SingleResolver.h"
#include "net/ProxyTestKit.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"

namespace velmo::gateway {
namespace {

using net::ResponseRecorder;
using net::TestRequest;

// A resolver with a login route and its own handler mounted at /auth/.
class LoginResolver final : public identity::Resolver {
 public:
  // The path is given without the API prefix. The whoami test below expects it back as
  // /velmo-api/auth/login, both in the Velmo-Login header and in the body.
  std::string LoginURL() const override { return "/auth/login"; }
  Result<identity::User> Resolve(const net::Request& r) const override {
    // Having a Cookie header at all counts as signed in; its value is not looked at. A test picks
    // the anonymous or the signed-in case just by leaving the header out or sending it.
    auto it = r.header.find("Cookie");
    if (it == r.header.end()) return identity::ErrUnauthorized;
    return identity::User{"u1", "<Ann & Bob>", "a@example.com", true};
  }
  net::HandlerPtr Routes() const override {
    // The body repeats the path as this handler sees it, which shows whether the prefix and the
    // mount were cut off on the way.
    return net::HandlerFunc([](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
      (void)co_await w.Write("auth saw " + r.path);
    });
  }
};

// Each call starts with a fresh recorder, so no status, header or body carries over between
// requests to the same handler.
ResponseRecorder serve(const net::HandlerPtr& h, TestRequest req) {
  ResponseRecorder rec;
  net::RunHandler(*h, rec, req);
  return rec;
}

// Captures log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds a bare this, so the destructor has to take it out of the logger before
    // mu_ and lines_ are gone. The view is copied into a string because the line is read after the
    // callback has returned.
    logger::SetCaptureForTest([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { logger::SetCaptureForTest(nullptr); }
  // Returns a copy made under the lock, so a test can index the result while further lines may
  // still arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The tests using these options ask for probes, static files or unknown paths, or send no request
// at all, so nothing has to listen on this port.
Options fixedUpstreamOptions() {
  Options o;
  o.FixedUpstream = boost::urls::url("http://127.0.0.1:9");
  return o;
}

TEST(Gateway, PrefixIsNormalised) {
  // An empty prefix falls back to /velmo-api, and trailing slashes are all cut, two as well as
  // one. The options read back must show the normalised value too, not the one passed in.
  for (const char* p : {"", "/velmo-api", "/velmo-api/", "/velmo-api//"}) {
    Options o;
    o.APIPrefix = p;
    auto g = Gateway::New(o);
    EXPECT_EQ(g->prefix(), "/velmo-api") << p;
    EXPECT_EQ(g->options().APIPrefix, "/velmo-api") << p;
  }
}

TEST(Gateway, ProbesAndSecurityHeadersOnEveryAnswer) {
  // The gateway pointer is a temporary that ends with this statement, so the handler has to go on
  // working without the caller holding the gateway.
  auto h = Gateway::New(fixedUpstreamOptions())->Handler();
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // A null body means that the body is not compared: for the doubled slash just the 301 counts.
  // The loop checks the two security headers on the 301 and the 404 as well as on the probes.
  const Case cases[] = {
      {"/velmo-api/healthz", 200, R"({"ok":true})"},
      {"/velmo-api/healthz/ready", 200, R"({"ok":true})"},
      {"/elsewhere", 404, "404 page not found\n"},  // no static directory
      {"/velmo-api//healthz", 301, nullptr},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = serve(h, TestRequest("GET", c.target));
    EXPECT_EQ(rec.status(), c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(rec.body(), c.body) << c.target;
    }
    EXPECT_EQ(rec.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(rec.header("Referrer-Policy"), "no-referrer") << c.target;
  }
  ResponseRecorder health = serve(h, TestRequest("POST", "/velmo-api/healthz"));
  EXPECT_EQ(health.header("Content-Type"), "application/json");
}

TEST(Gateway, WhoamiAndUnauthorizedAnswers) {
  Options o;
  o.Resolver = std::make_shared<LoginResolver>();
  auto h = Gateway::New(o)->Handler();

  // Without a Cookie the resolver returns ErrUnauthorized. The body is compared byte for byte,
  // which fixes the member order, the unescaped UTF-8 message and the final newline.
  ResponseRecorder anon = serve(h, TestRequest("GET", "/velmo-api/whoami"));
  EXPECT_EQ(anon.status(), 401);
  EXPECT_EQ(anon.header("Velmo-Login"), "/velmo-api/auth/login");
  EXPECT_EQ(anon.header("Content-Type"), "application/json");
  EXPECT_EQ(anon.body(),
            "{\"error\":{\"message\":\"未登录或会话已过期\",\"type\":\"unauthorized\"},"
            "\"login_url\":\"/velmo-api/auth/login\"}\n");

  ResponseRecorder me = serve(h, TestRequest("GET", "/velmo-api/whoami", {{"Cookie", "s=1"}}));
  EXPECT_EQ(me.status(), 200);
  EXPECT_EQ(me.body(),
            "{\"addr\":\"\",\"email\":\"a@example.com\",\"name\":\"\\u003cAnn \\u0026 Bob\\u003e\","
            "\"uid\":\"u1\"}\n");

  // The resolver's routes are mounted below /auth/, with the mount stripped.
  EXPECT_EQ(serve(h, TestRequest("GET", "/velmo-api/auth/login")).body(), "auth saw /login");
  // Without its trailing slash the mount answers with a redirect, and the query has to survive it.
  ResponseRecorder root = serve(h, TestRequest("GET", "/velmo-api/auth?x=1"));
  EXPECT_EQ(root.status(), 301);
  EXPECT_EQ(root.header("Location"), "/velmo-api/auth/?x=1");
}

TEST(Gateway, HeaderModeUnauthorizedHasNoLoginURL) {
  Options o;
  o.Resolver = identity::NewHeader({});
  auto h = Gateway::New(o)->Handler();
  // A name alone does not sign anyone in: without a uid header the answer is 401. This resolver
  // has no login page, so both the Velmo-Login header and the login_url member must be absent, not
  // empty.
  ResponseRecorder rec = serve(h, TestRequest("GET", "/velmo-api/whoami", {{"X-PLX-Name", "x"}}));
  EXPECT_EQ(rec.status(), 401);
  EXPECT_FALSE(rec.sentHeader().count("Velmo-Login"));
  EXPECT_EQ(rec.body(), "{\"error\":{\"message\":\"未登录或会话已过期\",\"type\":\"unauthorized\"}}\n");
  // The header name is sent in lower case and the value padded: "  bob  " has to come out as uid
  // "bob".
  ResponseRecorder ok = serve(h, TestRequest("GET", "/velmo-api/whoami", {{"x-plx-uid", "  bob  "}}));
  EXPECT_EQ(ok.body(), "{\"addr\":\"\",\"email\":\"\",\"name\":\"\",\"uid\":\"bob\"}\n");
}

TEST(Gateway, StaticDirectoryIsCheckedWhenTheTableIsBuilt) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("velmo-gw-static-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "hello";
  Options o = fixedUpstreamOptions();
  o.StaticDir = dir.string();
  auto h = Gateway::New(o)->Handler();
  ResponseRecorder rec = serve(h, TestRequest("GET", "/a.txt"));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "hello");
  // The handler was built while the directory existed. Once it is removed, the same handler must
  // answer 404 for the file it served a moment ago.
  fs::remove_all(dir);
  EXPECT_EQ(serve(h, TestRequest("GET", "/a.txt")).status(), 404);

  // Here the directory is absent from the start: building the gateway must still succeed, and the
  // path gets a plain 404.
  o.StaticDir = (dir / "missing").string();
  EXPECT_EQ(serve(Gateway::New(o)->Handler(), TestRequest("GET", "/a.txt")).status(), 404);
}

TEST(Gateway, AccessLogRecordsStatusAndPathAsSent) {
  LogCapture logs;
  Options o;
  o.Resolver = std::make_shared<LoginResolver>();
  o.AccessLog = true;
  auto h = Gateway::New(o)->Handler();
  (void)serve(h, TestRequest("GET", "/velmo-api/healthz?q=1"));
  (void)serve(h, TestRequest("GET", "/velmo-api/../x"));
  (void)serve(h, TestRequest("DELETE", "/velmo-api/auth/logout"));
  auto lines = logs.lines();
  // An assertion that ends the test, since the lines below are indexed. rfind(prefix, 0) == 0
  // means "starts with", so whatever follows the status is left open.
  ASSERT_EQ(lines.size(), 3u);
  // The request was sent with ?q=1; the space right after healthz shows that the query is not
  // logged.
  EXPECT_EQ(lines[0].rfind("GET /velmo-api/healthz 200 ", 0), 0u) << lines[0];
  // The redirect is logged under the path the client sent, dots included, not under the cleaned
  // one.
  EXPECT_EQ(lines[1].rfind("GET /velmo-api/../x 301 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("DELETE /velmo-api/auth/logout 200 ", 0), 0u) << lines[2];
}

TEST(Gateway, AccessLogPassesFlushesThrough) {
  LogCapture logs;
  auto inner = net::HandlerFunc([](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    // A status other than 200 shows that the wrapper logs what the handler set rather than a
    // default.
    w.WriteHeader(201);
    (void)co_await w.Write("a");
    (void)co_await w.Flush();
    (void)co_await w.Write("b");
    (void)co_await w.Flush();
  });
  ResponseRecorder rec = serve(withAccessLog(inner), TestRequest("GET", "/s"));
  // Both flushes must get through the wrapper to the recorder; a wrapper that kept them to itself
  // would hold back streamed answers. Two writes and two flushes still make one log line.
  EXPECT_EQ(rec.flushCount(), 2);
  EXPECT_EQ(rec.body(), "ab");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("GET /s 201 ", 0), 0u);
}

TEST(Gateway, CorsWrappers) {
  // Counts the requests that get past a wrapper, which tells a preflight answered by the wrapper
  // from one passed on.
  int calls = 0;
  auto inner = net::HandlerFunc([&calls](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    calls++;
    (void)co_await w.Write("inner");
  });

  // Blanket CORS: preflight answered here, other methods pass with the three headers.
  auto blanket = withCORS(inner);
  ResponseRecorder pre = serve(blanket, TestRequest("OPTIONS", "/x"));
  EXPECT_EQ(pre.status(), 204);
  EXPECT_EQ(pre.body(), "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(serve(blanket, TestRequest("GET", "/x")).body(), "inner");
  EXPECT_EQ(calls, 1);

  // Origin list: trailing "/" ignored on both sides; exact, case-sensitive otherwise.
  auto listed = withCORSOrigins(inner, {"https://a.example/", "https://b.example"});
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a.example", true},       {"https://b.example//", true},   {"https://A.example", false},
      {"https://a.example:443", false},  {"", false},                     {"https://c.example", false},
  };
  for (const auto& c : cases) {
    // The empty case sends no Origin field at all rather than an empty one.
    TestRequest req = *c.origin ? TestRequest("GET", "/x", {{"Origin", c.origin}}) : TestRequest("GET", "/x");
    ResponseRecorder rec = serve(listed, std::move(req));
    // An origin that is not listed still reaches the inner handler. The wrapper merely leaves out
    // the headers, and it is the browser that then keeps the answer from the page.
    EXPECT_EQ(rec.body(), "inner") << c.origin;
    if (c.allowed) {
      // The origin comes back exactly as sent, slashes included. Browsers do not accept "*"
      // together with credentials, and Vary keeps a cache from giving one origin's answer to
      // another.
      EXPECT_EQ(rec.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(rec.header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(rec.header("Vary"), "Origin");
    } else {
      EXPECT_FALSE(rec.sentHeader().count("Access-Control-Allow-Origin")) << c.origin;
    }
  }
  int before = calls;
  // A preflight from a stranger ends here as well: 204 without the allow header, and the inner
  // handler is not called.
  ResponseRecorder strangerPreflight = serve(listed, TestRequest("OPTIONS", "/x", {{"Origin", "https://c.example"}}));
  EXPECT_EQ(strangerPreflight.status(), 204);
  EXPECT_FALSE(strangerPreflight.sentHeader().count("Access-Control-Allow-Origin"));
  EXPECT_EQ(calls, before);
}

// With an allow-list every route answers only for the listed hosts: a page
// of a foreign domain that resolves to this machine reaches nothing.
TEST(Gateway, AllowedHostsGuardEveryRoute) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velmo-gw-hosts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "index.html") << "page";
  Options o;
  o.Resolver = identity::NewSingle({"local", "l"});
  o.StaticDir = dir.string();
  o.CORS = true;
  // Entries may carry brackets, capitals or a port. "Gw.Example:7700" has to admit both gw.example
  // and gw.example:1, so case and port are ignored on both sides.
  o.AllowedHosts = {"localhost", "127.0.0.1", "[::1]", "Gw.Example:7700"};
  auto h = Gateway::New(o)->Handler();
  struct Case {
    const char* host;
    bool allowed;
  };
  // The refused rows cover near misses: a trailing dot, a neighbouring address, a listed name used
  // as the start of a longer one, and no host at all.
  const Case cases[] = {
      {"localhost:7700", true},  {"LOCALHOST", true},          {"127.0.0.1", true},       {"[::1]:7700", true},
      {"gw.example", true},      {"gw.example:1", true},       {"evil.example", false},   {"evil.example:7700", false},
      {"localhost.", false},     {"127.0.0.2:7700", false},    {"[::2]", false},          {"localhost.evil.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/velmo-api/whoami", "/velmo-api/healthz", "/velmo-api/healthz/ready", "/",
                               "/velmo-api/v1/x", "/missing"}) {
      SCOPED_TRACE(std::string(c.host) + " " + target);
      TestRequest req("GET", target);
      req->host = c.host;
      ResponseRecorder rec = serve(h, std::move(req));
      EXPECT_EQ(rec.header("X-Content-Type-Options"), "nosniff");
      if (c.allowed) {
        // The targets answer differently from one another, so for an allowed host it is enough
        // that the guard did not step in.
        EXPECT_NE(rec.status(), 421);
        continue;
      }
      EXPECT_EQ(rec.status(), 421);
      EXPECT_EQ(rec.body(), "421 Misdirected Request\n");
      EXPECT_EQ(rec.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.header("Referrer-Policy"), "no-referrer");
      // CORS is switched on in these options, so a missing allow header shows that the guard
      // answers before the CORS wrapper does.
      EXPECT_FALSE(rec.sentHeader().count("Access-Control-Allow-Origin"));
    }
  }
  // A preflight from such a page is refused too, before CORS answers it.
  TestRequest pre("OPTIONS", "/velmo-api/v1/x", {{"Host", "evil.example"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(serve(h, std::move(pre)).status(), 421);
  EXPECT_EQ(serve(h, TestRequest("GET", "/", {{"Host", "localhost"}})).body(), "page");

  // Without a list every host is answered.
  o.AllowedHosts.clear();
  EXPECT_EQ(serve(Gateway::New(o)->Handler(), TestRequest("GET", "/velmo-api/healthz", {{"Host", "evil.example"}}))
                .status(),
            200);
  fs::remove_all(dir);
}

// Neither the gateway's own cookies nor the front proxy's secret reach an
// upstream: here the fixed one, in a real round trip.
TEST(Gateway, ForwardingLeavesOutTheGatewaysCookiesAndTheProxySecret) {
  using namespace net::proxytest;
  auto seen = std::make_shared<SeenLog>();
  TestServer upstream(RecordingBackend(seen));
  Options o;
  o.FixedUpstream = boost::urls::url(upstream.url());
  TestServer front(Gateway::New(o)->Handler());
  // Both requests go over this one connection, so the second also needs the first answer to have
  // left it open.
  RawConn c(front.addr());
  auto res = c.RoundTrip(
      "GET /velmo-api/x HTTP/1.1\r\nHost: h\r\nCookie: velmo_session=0123; theme=dark; velmo_sso_state=ab\r\n"
      "X-Velmo-Proxy-Secret: s3cret\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  ASSERT_EQ(seen->size(), 1u);
  // The cookie to keep stands between the two to drop, so leftover separators would show up in the
  // comparison.
  EXPECT_EQ(GetAll(seen->last().header, "Cookie"), std::vector<std::string>{"theme=dark"});
  EXPECT_EQ(seen->last().header.count("X-Velmo-Proxy-Secret"), 0u);

  res = c.RoundTrip("GET /velmo-api/x HTTP/1.1\r\nHost: h\r\nCookie: velmo_session=0123\r\n\r\n");
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ(seen->last().header.count("Cookie"), 0u) << "no Cookie field when none is left";
}

TEST(Gateway, ShutdownRunsOnce) {
  // These options name no manager, so this covers the gateway's own flag and a repeated call;
  // stopping backends is tested with the reaper.
  auto g = Gateway::New(fixedUpstreamOptions());
  EXPECT_FALSE(g->stopped());
  g->Shutdown();
  g->Shutdown();
  EXPECT_TRUE(g->stopped());
}

}  // namespace
}  // namespace velmo::gateway
