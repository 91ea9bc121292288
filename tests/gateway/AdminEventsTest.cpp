// The admin routes' part in the lifecycle log: each action is logged with its
// route, uid and client, and the events route lists the manager's ring.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Json.h"
#include "gateway/Gateway.h"
#include "support/FakeClock.h"
#include "support/LogLines.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"
#include "zbserver/Manager.h"

namespace velmo::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::ResponseRecorder;
using net::TestRequest;
using Strings = std::vector<std::string>;

constexpr std::string_view kAuth = "Bearer t0ken";

ResponseRecorder serve(const net::HandlerPtr& h, TestRequest req) {
  ResponseRecorder rec;
  net::RunHandler(*h, rec, req);
  return rec;
}

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string jsonString(std::string_view s) {
  JsonWriter j;
  j.String(s);
  return j.Take();
}

class AdminEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-test-admin-events-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A manager whose starts fail at once (no program), on a pool of one port.
  std::shared_ptr<zbserver::Manager> manager() {
    zbserver::ManagerConfig cfg;
    cfg.ZbBin = "/nonexistent/zb";
    cfg.DataRoot = dir.string();
    cfg.PortMin = cfg.PortMax = port = freePort();
    return zbserver::NewManager(cfg, clock);
  }

  fs::path dir;
  FakeClock clock;
  int port = 0;
};

// The actions that pass their checks are logged before they run, the
// refused ones not at all; the events route lists the ring, oldest first,
// in the statuses' encoding.
TEST_F(AdminEvents, ActionsAreLoggedAndTheRingIsListed) {
  auto mgr = manager();
  Options o;
  o.AdminToken = "t0ken";
  o.Manager = mgr;
  auto h = Gateway::New(o)->Handler();
  velmo::testing::LogLines log;

  EXPECT_EQ(serve(h, TestRequest("POST", "/velmo-api/admin/start?uid=a%3Cb", {{"Authorization", kAuth}})).status(),
            503);
  const std::string cause = mgr->Statuses().at("a<b").LastError;
  ASSERT_FALSE(cause.empty());
  clock.Advance(2s);
  EXPECT_EQ(serve(h, TestRequest("POST", "/velmo-api/admin/stop?uid=a%3Cb",
                                 {{"Authorization", kAuth}, {"X-Forwarded-For", "203.0.113.7"}}))
                .status(),
            200);
  // Refused: no action, no line.
  EXPECT_EQ(serve(h, TestRequest("GET", "/velmo-api/admin/stop?uid=x", {{"Authorization", kAuth}})).status(), 405);
  EXPECT_EQ(serve(h, TestRequest("POST", "/velmo-api/admin/stop", {{"Authorization", kAuth}})).status(), 400);
  EXPECT_EQ(serve(h, TestRequest("POST", "/velmo-api/admin/stop?uid=x", {{"Authorization", "Bearer other"}})).status(),
            401);

  EXPECT_EQ(log.Starting("管理操作 "), (Strings{"管理操作 uid=a<b route=/start client=192.0.2.1:1234",
                                              "管理操作 uid=a<b route=/stop client=192.0.2.1:1234 "
                                              "forwarded_for=203.0.113.7"}));

  ResponseRecorder events = serve(h, TestRequest("GET", "/velmo-api/admin/events", {{"Authorization", kAuth}}));
  EXPECT_EQ(events.status(), 200);
  EXPECT_EQ(events.header("Content-Type"), "application/json");
  const std::string at0 = "2024-05-01T13:04:05Z", at2 = "2024-05-01T13:04:07Z";
  const std::string uid = "a\\u003cb";
  std::vector<zbserver::EventLog::Event> ring = mgr->RecentEvents();
  ASSERT_EQ(ring.size(), 5u);
  const std::string backendAddr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(events.body(),
            R"({"events":[)"
            R"({"at":")" + at0 + R"(","detail":"route=/start client=192.0.2.1:1234","kind":"admin","uid":")" + uid +
                R"("},)"
                R"({"at":")" + at0 + R"(","detail":"addr=)" + backendAddr + R"(","kind":"start_requested","uid":")" +
                uid + R"("},)"
                R"({"at":")" + at0 + R"(","detail":)" + jsonString("addr=" + backendAddr + " cause=" + cause) +
                R"(,"kind":"start_failed","uid":")" + uid + R"("},)"
                R"({"at":")" + at2 +
                R"(","detail":"route=/stop client=192.0.2.1:1234 forwarded_for=203.0.113.7","kind":"admin","uid":")" +
                uid + R"("},)"
                R"({"at":")" + at2 + R"(","detail":"addr=)" + backendAddr +
                R"( pid=0 reason=stop","kind":"stopped","uid":")" + uid + R"("}]})" "\n");
  mgr->Shutdown();
}

// Without a manager (a fixed upstream) there are no events, in the same shape.
TEST_F(AdminEvents, NoneWithoutAManager) {
  Options o;
  o.AdminToken = "t0ken";
  o.FixedUpstream = boost::urls::url("http://127.0.0.1:9");
  auto h = Gateway::New(o)->Handler();
  ResponseRecorder events = serve(h, TestRequest("GET", "/velmo-api/admin/events", {{"Authorization", kAuth}}));
  EXPECT_EQ(events.status(), 200);
  EXPECT_EQ(events.body(), "{\"events\":[]}\n");
  EXPECT_EQ(serve(h, TestRequest("GET", "/velmo-api/admin/events")).status(), 401);
}

}  // namespace
}  // namespace velmo::gateway
