// The access log's line: what a client puts into the path must not be able to
// forge lines or send control sequences to whoever reads the log.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/Logger.h"
#include "gateway/Gateway.h"
#include "gateway/Middleware.h"
#include "identity/SingleResolver.h"
#include "net/ProxyTestKit.h"
#include "net/proxy/Backend.h"
#include "net/proxy/Proxy.h"
#include "support/PortBlock.h"
#include "support/FakeClock.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TempDir.h"
#include "support/TestRequest.h"
#include "zbserver/Manager.h"

namespace velmo::gateway {
namespace {

// The access log's lines of one request, captured.
std::vector<std::string> logLinesOf(const net::HandlerPtr& h, net::TestRequest req) {
  std::mutex mu;
  std::vector<std::string> lines;
  logger::SetCaptureForTest([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  net::ResponseRecorder rec;
  net::RunHandler(*h, rec, req);
  logger::SetCaptureForTest(nullptr);
  return lines;
}

TEST(AccessLog, PathIsEscapedOnOneLine) {
  auto h = withAccessLog(net::HandlerFunc([](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    w.WriteHeader(204);
    co_return;
  }));
  struct Case {
    std::string target;
    std::string logged;  // the path as the line shows it
  };
  const Case cases[] = {
      {"/plain/caf%C3%A9-%E6%97%A5", "/plain/café-日"},  // printable UTF-8 unchanged
      {"/a%0A2030/01/01%2000:00:00%20GET%20/admin%20200%201ms", R"(/a\n2030/01/01 00:00:00 GET /admin 200 1ms)"},
      {"/cr%0Dtab%09nul%00", R"(/cr\rtab\tnul\x00)"},
      {"/%1B%5B2J%1B%5B31mred", R"(/\x1b[2J\x1b[31mred)"},
      {"/del%7F", R"(/del\x7f)"},
      {"/back%5Cslash%5Cn", R"(/back\\slash\\n)"},
      {"/bad%FFbyte%C3", R"(/bad\xffbyte\xc3)"},
      {"/c1%C2%9B31m", R"(/c1\u009b31m)"},
      {"/ls%E2%80%A8ps%E2%80%A9", R"(/ls\u2028ps\u2029)"},
  };
  for (const auto& c : cases) {
    auto lines = logLinesOf(h, net::TestRequest("GET", c.target));
    ASSERT_EQ(lines.size(), 1u) << c.target;
    EXPECT_EQ(lines[0].rfind("GET " + c.logged + " 204 ", 0), 0u) << c.target << "\n" << lines[0];
    EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos) << c.target;
  }
}

// --- the JSON record ---------------------------------------------------------

using namespace std::chrono_literals;
namespace json = boost::json;

// The record of one request, parsed; a line that is not one JSON object fails the test.
json::object recordOf(const net::HandlerPtr& h, net::TestRequest req) {
  // Only the records: a managed request's start writes lifecycle lines of its own.
  std::vector<std::string> lines;
  for (auto& l : logLinesOf(h, std::move(req)))
    if (l.starts_with('{')) lines.push_back(std::move(l));
  if (lines.size() != 1) {
    ADD_FAILURE() << lines.size() << " lines";
    return {};
  }
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  boost::system::error_code ec;
  json::value v = json::parse(lines[0], ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << lines[0];
    return {};
  }
  return v.as_object();
}

// 2024-05-01T13:04:05.250001Z, 0.4 µs past it.
WallTime arrival() { return WallTime(std::chrono::seconds(1714568645) + 250001us + 400ns); }

TEST(JsonAccessLog, RecordsEveryFieldWithMicroseconds) {
  FakeClock clock(arrival());
  // Reads the body in two pieces, answers in three writes (one of them
  // without waiting) and takes 1.5004 ms.
  auto h = withJsonAccessLog(net::HandlerFunc([&clock](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
    char buf[4];
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(net::asio::buffer(buf));
      if (!n || *n == 0) break;
    }
    clock.Advance(1500us + 400ns);
    w.WriteHeader(201);
    (void)co_await w.Write("hello ");
    if (!w.TryWrite("big ")) (void)co_await w.Write("big ");
    (void)co_await w.Write("world");
  }), clock);

  json::object rec = recordOf(h, net::TestRequest("POST", "/velmo-api/v1/items?token=secret", {}, "123456"));
  EXPECT_EQ(json::serialize(rec),
            R"({"time":"2024-05-01T13:04:05.250001Z","method":"POST","path":"/velmo-api/v1/items","status":201,)"
            R"("bytes_in":6,"bytes_out":15,"duration_us":1500,"upstream_us":null,"uid":null,"client":"192.0.2.1:1234"})");

  // Under a millisecond, where the text line shows "0s"; HEAD sends no body.
  auto quick = withJsonAccessLog(net::HandlerFunc([&clock](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    clock.Advance(37us);
    (void)co_await w.Write("not sent");
  }), clock);
  rec = recordOf(quick, net::TestRequest("HEAD", "/x"));
  EXPECT_EQ(rec.at("duration_us"), 37);
  EXPECT_EQ(rec.at("status"), 200);
  EXPECT_EQ(rec.at("bytes_out"), 0);
  rec = recordOf(quick, net::TestRequest("GET", "/x"));
  EXPECT_EQ(rec.at("bytes_out"), 8);
}

// Whatever the client puts into the path, the record stays one line of valid
// JSON whose "path" reads back as the path received (bytes that are not
// UTF-8 as U+FFFD, which JSON cannot carry otherwise).
TEST(JsonAccessLog, OddPathsStayOneValidRecord) {
  FakeClock clock;
  auto h = withJsonAccessLog(net::HandlerFunc([](net::ResponseWriter& w, net::Request&) -> net::Task<void> {
    w.WriteHeader(204);
    co_return;
  }), clock);
  struct Case {
    std::string target;
    std::string path;  // "path" after decoding the JSON
  };
  const Case cases[] = {
      {"/plain/caf%C3%A9-%E6%97%A5", "/plain/café-日"},
      {"/a%0A%7B%22status%22:200%7D", "/a\n{\"status\":200}"},
      {"/q%22uote%5Cback%2Fslash", "/q\"uote\\back/slash"},
      {"/cr%0Dtab%09nul%00esc%1B%5B2J", std::string("/cr\rtab\tnul\0esc\x1b[2J", 19)},
      {"/del%7Fc1%C2%9Bls%E2%80%A8", "/del\x7f" "c1\xc2\x9b" "ls\xe2\x80\xa8"},
      {"/bad%FFbyte%C3", "/bad\uFFFDbyte\uFFFD"},
      {"/%3Cscript%3E&amp;", "/<script>&amp;"},
  };
  for (const auto& c : cases) {
    // Nothing a terminal would act on: no C0 or C1 control, no DEL.
    auto lines = logLinesOf(h, net::TestRequest("GET", c.target));
    ASSERT_EQ(lines.size(), 1u);
    for (std::size_t i = 0; i < lines[0].size(); ++i) {
      const auto b = static_cast<unsigned char>(lines[0][i]);
      const auto next = i + 1 < lines[0].size() ? static_cast<unsigned char>(lines[0][i + 1]) : 0;
      EXPECT_FALSE(b < 0x20 || b == 0x7f || (b == 0xc2 && next >= 0x80 && next < 0xa0))
          << c.target << " byte " << i << "\n" << lines[0];
    }
    json::object rec = recordOf(h, net::TestRequest("GET", c.target));
    ASSERT_TRUE(rec.contains("path")) << c.target;
    EXPECT_EQ(rec.at("path").as_string(), c.path) << c.target;
    EXPECT_EQ(rec.at("status"), 204) << c.target;
  }
}

// A forwarded request: its upstream time is the wait for the answer's head,
// taken from the backend's clock; the request is sent on with its body.
TEST(JsonAccessLog, ForwardedRequestHasItsUpstreamTime) {
  FakeClock clock;
  net::proxytest::TestServer upstream(
      net::HandlerFunc([&clock](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
        std::string body;
        char buf[64];
        for (;;) {
          Result<std::size_t> n = co_await r.body->Read(net::asio::buffer(buf));
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
        clock.Advance(2300us);  // the backend thinks before it answers
        (void)co_await w.Write("got " + body);
      }));
  auto backend = net::Backend::New("http", upstream.addr(), "", "", nullptr, clock);
  auto h = withJsonAccessLog(net::NewProxy("/velmo-api", 1 << 20, backend), clock);

  json::object rec = recordOf(h, net::TestRequest("PUT", "/velmo-api/doc", {}, "abc"));
  EXPECT_EQ(rec.at("status"), 200);
  EXPECT_EQ(rec.at("path"), "/velmo-api/doc");
  EXPECT_EQ(rec.at("bytes_in"), 3);
  EXPECT_EQ(rec.at("bytes_out"), 7);  // "got abc"
  EXPECT_EQ(rec.at("upstream_us"), 2300);
  EXPECT_EQ(rec.at("duration_us"), 2300);
  EXPECT_EQ(rec.at("uid"), nullptr);  // no identity in front of a fixed upstream
}

// Through the gateway in the managed single mode: the uid the resolver gave
// and the upstream time of the user's own backend reach the record, which
// the gateway writes in place of the text line.
TEST(JsonAccessLog, ManagedRequestCarriesUidAndUpstreamTime) {
  testing::TempDir dir;
  zbserver::ManagerConfig cfg;
  cfg.ZbBin = ZB_BIN_PATH;
  cfg.DataRoot = dir.file("data");
  testing::PortBlock ports(2);
  cfg.PortMin = ports.port(0);
  cfg.PortMax = ports.port(1);
  Options o;
  o.Resolver = identity::NewSingle({"local", "x"});
  o.Manager = zbserver::NewManager(cfg);
  o.AccessLog = true;
  o.AccessLogJSON = true;
  auto gw = Gateway::New(o);
  auto h = gw->Handler();

  json::object fwd = recordOf(h, net::TestRequest("GET", "/velmo-api/v1/echo?x=1"));
  json::object who = recordOf(h, net::TestRequest("GET", "/velmo-api/whoami"));
  json::object probe = recordOf(h, net::TestRequest("GET", "/velmo-api/healthz"));
  gw->Shutdown();

  EXPECT_EQ(fwd.at("status"), 200) << json::serialize(fwd);
  EXPECT_EQ(fwd.at("uid"), "local");
  ASSERT_TRUE(fwd.at("upstream_us").is_int64()) << json::serialize(fwd);
  EXPECT_GE(fwd.at("upstream_us").as_int64(), 0);
  // The start of the backend is part of the request, not of its upstream time.
  EXPECT_LE(fwd.at("upstream_us").as_int64(), fwd.at("duration_us").as_int64());
  EXPECT_GT(fwd.at("bytes_out").as_int64(), 0);
  EXPECT_EQ(who.at("uid"), "local");
  EXPECT_EQ(who.at("upstream_us"), nullptr);
  EXPECT_EQ(probe.at("uid"), nullptr);
}

}  // namespace
}  // namespace velmo::gateway
