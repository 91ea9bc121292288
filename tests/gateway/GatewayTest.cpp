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
  // The path leaves out the API prefix; the whoami test expects the gateway to put it in front,
  // giving /velmo-api/auth/login.
  std::string LoginURL() const override { return "/auth/login"; }
  // Only the presence of a Cookie header counts, its value is not read. The user's name holds "<",
  // "&" and ">" so that the whoami test can see how they are escaped in JSON.
  Result<identity::User> Resolve(const net::Request& r) const override {
    auto it = r.header.find("Cookie");
    if (it == r.header.end()) return identity::ErrUnauthorized;
    return identity::User{"u1", "<Ann & Bob>", "a@example.com", true};
  }
  // Echoes the path it was given, which lets a test see what the mount stripped:
  // /velmo-api/auth/login arrives as /login.
  net::HandlerPtr Routes() const override {
    return net::HandlerFunc([](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
      (void)co_await w.Write("auth saw " + r.path);
    });
  }
};

// Takes the request by value, so a temporary can be passed and the handler works on a request of
// its own.
ResponseRecorder serve(const net::HandlerPtr& h, TestRequest req) {
  ResponseRecorder rec;
  net::RunHandler(*h, rec, req);
  return rec;
}

// Captures log lines for one test.
class LogCapture {
 public:
  // The callback keeps a raw pointer to this object, so the capture has to be removed before the
  // object goes away.
  LogCapture() {
    logger::SetCaptureForTest([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  // Unregisters in the destructor's body, which runs while mu_ and lines_ still exist.
  ~LogCapture() { logger::SetCaptureForTest(nullptr); }
  // Returns a copy taken under the lock; lines logged later do not show up in it.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The address is configuration only: the tests built on it expect the gateway's own answers, none
// from this upstream.
Options fixedUpstreamOptions() {
  Options o;
  o.FixedUpstream = boost::urls::url("http://127.0.0.1:9");
  return o;
}

TEST(Gateway, PrefixIsNormalised) {
  // An empty prefix falls back to /velmo-api, and one or more trailing slashes are dropped.
  for (const char* p : {"", "/velmo-api", "/velmo-api/", "/velmo-api//"}) {
    Options o;
    o.APIPrefix = p;
    auto g = Gateway::New(o);
    EXPECT_EQ(g->prefix(), "/velmo-api") << p;
    // The stored options must carry the normalised prefix too, not the text passed in.
    EXPECT_EQ(g->options().APIPrefix, "/velmo-api") << p;
  }
}

TEST(Gateway, ProbesAndSecurityHeadersOnEveryAnswer) {
  auto h = Gateway::New(fixedUpstreamOptions())->Handler();
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // A null body leaves the body unchecked, as for the redirect that cleans the doubled slash.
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
    // Checked for the 404 and the 301 as well, so setting these headers only in the route handlers
    // would not be enough.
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

  ResponseRecorder anon = serve(h, TestRequest("GET", "/velmo-api/whoami"));
  EXPECT_EQ(anon.status(), 401);
  EXPECT_EQ(anon.header("Velmo-Login"), "/velmo-api/auth/login");
  EXPECT_EQ(anon.header("Content-Type"), "application/json");
  // login_url stands beside the error object, not inside it, and the body ends in a newline.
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
  // The mount without its final slash redirects to the subtree root and must keep the query.
  ResponseRecorder root = serve(h, TestRequest("GET", "/velmo-api/auth?x=1"));
  EXPECT_EQ(root.status(), 301);
  EXPECT_EQ(root.header("Location"), "/velmo-api/auth/?x=1");
}

TEST(Gateway, HeaderModeUnauthorizedHasNoLoginURL) {
  Options o;
  o.Resolver = identity::NewHeader({});
  auto h = Gateway::New(o)->Handler();
  // A name without a uid does not identify anyone, so this request counts as anonymous.
  ResponseRecorder rec = serve(h, TestRequest("GET", "/velmo-api/whoami", {{"X-PLX-Name", "x"}}));
  EXPECT_EQ(rec.status(), 401);
  // With no login route the header is absent, not sent empty, and the body likewise has no
  // login_url member.
  EXPECT_FALSE(rec.sentHeader().count("Velmo-Login"));
  EXPECT_EQ(rec.body(), "{\"error\":{\"message\":\"未登录或会话已过期\",\"type\":\"unauthorized\"}}\n");
  // The header name matches in lower case too, and blanks around the uid are trimmed.
  ResponseRecorder ok = serve(h, TestRequest("GET", "/velmo-api/whoami", {{"x-plx-uid", "  bob  "}}));
  EXPECT_EQ(ok.body(), "{\"addr\":\"\",\"email\":\"\",\"name\":\"\",\"uid\":\"bob\"}\n");
}

TEST(Gateway, StaticDirectoryIsCheckedWhenTheTableIsBuilt) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("velmo-gw-static-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first request.
  std::ofstream(dir / "a.txt") << "hello";
  Options o = fixedUpstreamOptions();
  o.StaticDir = dir.string();
  auto h = Gateway::New(o)->Handler();
  ResponseRecorder rec = serve(h, TestRequest("GET", "/a.txt"));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "hello");
  fs::remove_all(dir);
  // The same handler is asked again after the directory is gone: it must answer 404, not fail or
  // serve the earlier content.
  EXPECT_EQ(serve(h, TestRequest("GET", "/a.txt")).status(), 404);

  // A directory missing when the gateway is built still gives a working handler that answers 404.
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
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 is a prefix test, which leaves the varying rest of the line uncompared.
  // The query sent with the request is not logged.
  EXPECT_EQ(lines[0].rfind("GET /velmo-api/healthz 200 ", 0), 0u) << lines[0];
  // The path is logged before cleaning, together with the 301 that cleaning caused, so the log has
  // to wrap the route table.
  EXPECT_EQ(lines[1].rfind("GET /velmo-api/../x 301 ", 0), 0u) << lines[1];
  // The auth handler never sets a status, so the implied 200 must be logged; the path keeps the
  // prefix and mount that the handler no longer sees.
  EXPECT_EQ(lines[2].rfind("DELETE /velmo-api/auth/logout 200 ", 0), 0u) << lines[2];
}

TEST(Gateway, AccessLogPassesFlushesThrough) {
  LogCapture logs;
  auto inner = net::HandlerFunc([](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    w.WriteHeader(201);
    (void)co_await w.Write("a");
    (void)co_await w.Flush();
    (void)co_await w.Write("b");
    (void)co_await w.Flush();
  });
  ResponseRecorder rec = serve(withAccessLog(inner), TestRequest("GET", "/s"));
  // Both flushes must get through the logging wrapper to the recorder; a wrapper that swallowed
  // them would hold back streamed answers.
  EXPECT_EQ(rec.flushCount(), 2);
  EXPECT_EQ(rec.body(), "ab");
  // One request gives one line, however many writes and flushes it makes.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("GET /s 201 ", 0), 0u);
}

TEST(Gateway, CorsWrappers) {
  // Counts the runs of the inner handler, to tell an answer made by the wrapper from one passed
  // through.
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
  // An explicit port or a different letter case makes another origin, even where a browser would
  // treat them as equal.
  const Case cases[] = {
      {"https://a.example", true},       {"https://b.example//", true},   {"https://A.example", false},
      {"https://a.example:443", false},  {"", false},                     {"https://c.example", false},
  };
  for (const auto& c : cases) {
    // The empty string stands for a request without any Origin header.
    TestRequest req = *c.origin ? TestRequest("GET", "/x", {{"Origin", c.origin}}) : TestRequest("GET", "/x");
    ResponseRecorder rec = serve(listed, std::move(req));
    // An origin that is not listed still reaches the inner handler; it merely gets no CORS
    // headers, and the browser does the blocking.
    EXPECT_EQ(rec.body(), "inner") << c.origin;
    if (c.allowed) {
      // The origin comes back exactly as sent, trailing slashes included. Browsers refuse "*"
      // together with credentials, and Vary keeps caches from reusing the answer for another
      // origin.
      EXPECT_EQ(rec.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(rec.header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(rec.header("Vary"), "Origin");
    } else {
      EXPECT_FALSE(rec.sentHeader().count("Access-Control-Allow-Origin")) << c.origin;
    }
  }
  // By now the inner handler has run 7 times, once behind the blanket wrapper and 6 times in the
  // loop, so the preflight is compared with a snapshot.
  int before = calls;
  ResponseRecorder strangerPreflight = serve(listed, TestRequest("OPTIONS", "/x", {{"Origin", "https://c.example"}}));
  EXPECT_EQ(strangerPreflight.status(), 204);
  EXPECT_FALSE(strangerPreflight.sentHeader().count("Access-Control-Allow-Origin"));
  EXPECT_EQ(calls, before);
}

TEST(Gateway, ShutdownRunsOnce) {
  auto g = Gateway::New(fixedUpstreamOptions());
  EXPECT_FALSE(g->stopped());
  // The second call must be harmless, and stopped() stays true after it.
  g->Shutdown();
  g->Shutdown();
  EXPECT_TRUE(g->stopped());
}

}  // namespace
}  // namespace velmo::gateway
