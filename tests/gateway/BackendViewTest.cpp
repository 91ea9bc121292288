// What the pages read about backends: the admin statuses with their added
// members and the start queue, and the info route, which tells the mode and
// the caller's own backend without starting one. Real backends, time on a
// fake clock, so every duration in the answers is exact.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "gateway/Gateway.h"
#include "identity/Errors.h"
#include "identity/HeaderResolver.h"
#include "support/PortBlock.h"
#include "support/FakeClock.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"
#include "zbserver/Manager.h"
#include "zbserver/StartQueue.h"

namespace velmo::gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using net::ResponseRecorder;
using net::TestRequest;

constexpr const char* kToken = "tok";

ResponseRecorder serve(const net::HandlerPtr& h, TestRequest req) {
  ResponseRecorder rec;
  net::RunHandler(*h, rec, req);
  return rec;
}

// The member names of a JSON object, in the order written.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// A resolver with a login, as the sso mode has: the cookie "who" names the user.
class CookieResolver final : public identity::Resolver {
 public:
  std::string LoginURL() const override { return "/auth/login"; }
  Result<identity::User> Resolve(const net::Request& r) const override {
    auto it = r.header.find("Cookie");
    if (it == r.header.end()) return identity::ErrUnauthorized;
    return identity::User{std::string(it->value()).substr(4), "", "", false};
  }
  net::HandlerPtr Routes() const override { return nullptr; }
};

// A header-mode gateway whose backend program fails at once for the uid "bad"
// (its data directory names it) and is the real stand-in for everyone else.
class BackendView : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-test-view-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path bin = dir / "zb-but-not-for-bad";
    std::ofstream(bin) << "#!/bin/sh\ncase \"$*\" in *users/bad/*) exit 3;; esac\nexec '" ZB_BIN_PATH
                          "' \"$@\"\n";
    fs::permissions(bin, fs::perms::owner_all);
    zbserver::ManagerConfig cfg = config("data", bin.string());
    cfg.IdleTTL = 30min;
    cfg.RestartCooldown = 5min;
    cfg.StartConcurrency = 3;
    mgr = zbserver::NewManager(cfg, clock);
  }
  void TearDown() override {
    if (gw) gw->Shutdown();
    fs::remove_all(dir);
  }

  net::HandlerPtr handler(Options o) {
    o.Manager = mgr;
    gw = Gateway::NewWithReapPeriod(std::move(o), 0s);  // no reaper: the clock is moved by hand
    return gw->Handler();
  }
  static Options headerMode() {
    Options o;
    o.Mode = "header";
    o.Resolver = identity::NewHeader({});
    o.AdminToken = kToken;
    return o;
  }

  fs::path dir;
  testing::PortBlock ports{4};
  // A manager's settings: this fixture's ports, a data root of its own.
  zbserver::ManagerConfig config(const std::string& root, const std::string& bin = ZB_BIN_PATH) {
    zbserver::ManagerConfig cfg;
    cfg.ZbBin = bin;
    cfg.DataRoot = (dir / root).string();
    cfg.PortMin = ports.port(0);
    cfg.PortMax = ports.port(3);
    return cfg;
  }
  FakeClock clock;
  std::shared_ptr<zbserver::Manager> mgr;
  std::shared_ptr<Gateway> gw;
};

TEST_F(BackendView, StatusesAddTheirMembersInKeyOrderBesideTheFourOfTheList) {
  auto h = handler(headerMode());
  ASSERT_FALSE(mgr->Get("a").err);
  ASSERT_TRUE(mgr->Get("bad").err);
  clock.Advance(90s);
  const zbserver::Status a = mgr->Statuses().at("a");
  const zbserver::Status bad = mgr->Statuses().at("bad");
  ASSERT_NE(bad.LastError.find("zb server 进程已退出"), std::string::npos) << bad.LastError;

  ResponseRecorder rec = serve(h, TestRequest("GET", "/velmo-api/admin/statuses", {{"Authorization", "Bearer tok"}}));
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  const json::object got = json::parse(rec.body()).as_object();
  EXPECT_EQ(keysOf(got), (std::vector<std::string>{"managed", "queue", "users"}));
  const json::object& queue = got.at("queue").as_object();
  EXPECT_EQ(keysOf(queue), (std::vector<std::string>{"concurrency", "queued", "running", "workers"}));
  EXPECT_EQ(queue.at("concurrency").as_int64(), 3);
  EXPECT_EQ(queue.at("queued").as_int64(), 0);
  EXPECT_EQ(queue.at("running").as_int64(), 0);
  // The start pool's threads: its loop and its few blocking threads, whatever the concurrency.
  EXPECT_GE(queue.at("workers").as_int64(), 1);
  EXPECT_LE(queue.at("workers").as_int64(), 1 + zbserver::StartQueue::DefaultThreads());

  // The whole users object byte for byte: a running backend (unboxed, so no
  // usage readings) and one whose start failed, still cooling down.
  const std::string aJson = "{\"addr\":\"" + a.Addr +
                            "\",\"connections\":0,\"cpu_usec\":null,\"idle_ms\":90000,\"last_error\":\"\","
                            "\"memory_bytes\":null,\"pid\":" + std::to_string(a.PID) +
                            ",\"reap_in_ms\":1710000,\"retry_in_ms\":0,\"running\":true,"
                            "\"started_at\":\"2024-05-01T13:04:05Z\",\"state\":\"running\",\"tasks\":null,"
                            "\"tunnels\":0,\"uptime_ms\":90000}";
  const std::string badJson = "{\"addr\":\"" + bad.Addr +
                              "\",\"connections\":0,\"cpu_usec\":null,\"idle_ms\":90000,\"last_error\":" +
                              JsonQuote(bad.LastError) +
                              ",\"memory_bytes\":null,\"pid\":0,\"reap_in_ms\":1710000,\"retry_in_ms\":210000,"
                              "\"running\":false,\"started_at\":null,\"state\":\"down\",\"tasks\":null,"
                              "\"tunnels\":0,\"uptime_ms\":0}";
  const std::size_t at = rec.body().find(",\"users\":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(rec.body().substr(at), ",\"users\":{\"a\":" + aJson + ",\"bad\":" + badJson + "}}\n");

  // Used now: the idle time starts again, and so does the time before reaping.
  ASSERT_FALSE(mgr->Get("a").err);
  clock.Advance(29min);
  const json::object later = json::parse(serve(h, TestRequest("GET", "/velmo-api/admin/statuses",
                                                              {{"Authorization", "Bearer tok"}})).body())
                                 .as_object();
  const json::object& a2 = later.at("users").at("a").as_object();
  EXPECT_EQ(a2.at("idle_ms").as_int64(), 29 * 60000);
  EXPECT_EQ(a2.at("reap_in_ms").as_int64(), 60000);
  EXPECT_EQ(a2.at("uptime_ms").as_int64(), 90000 + 29 * 60000);
  // An exchange under way is a connection, and use: not idle at all.
  std::shared_ptr<const net::Backend> backend = mgr->TryUserBackend("a");
  ASSERT_TRUE(backend);
  {
    net::UseMeter::Scope inFlight(backend->use());
    const json::object busy = json::parse(serve(h, TestRequest("GET", "/velmo-api/admin/statuses",
                                                               {{"Authorization", "Bearer tok"}})).body())
                                  .as_object();
    const json::object& a3 = busy.at("users").at("a").as_object();
    EXPECT_EQ(a3.at("connections").as_int64(), 1);
    EXPECT_EQ(a3.at("idle_ms").as_int64(), 0);
    EXPECT_EQ(a3.at("reap_in_ms").as_int64(), 30 * 60000);
  }
  // Past its idle time a backend has nothing left; the cool-down has run out.
  const json::object& bad2 = later.at("users").at("bad").as_object();
  EXPECT_EQ(bad2.at("reap_in_ms").as_int64(), 0);
  EXPECT_EQ(bad2.at("retry_in_ms").as_int64(), 0);
}

TEST_F(BackendView, WithoutAnIdleTimeNothingIsReapedAndTheListSaysNull) {
  zbserver::ManagerConfig cfg = config("single");
  mgr = zbserver::NewManager(cfg, clock);
  auto h = handler(headerMode());
  ASSERT_FALSE(mgr->Get("local").err);
  const json::object got = json::parse(serve(h, TestRequest("GET", "/velmo-api/admin/statuses",
                                                            {{"Authorization", "Bearer tok"}})).body())
                               .as_object();
  EXPECT_TRUE(got.at("users").at("local").at("reap_in_ms").is_null());
}

TEST_F(BackendView, InfoTellsTheModeAndTheCallersBackendWithoutStartingOne) {
  auto h = handler(headerMode());
  ASSERT_TRUE(mgr->Get("bad").err);
  struct Case {
    const char* uid;  // nullptr: no uid header
    std::string want;
  };
  const Case cases[] = {
      {nullptr, R"({"admin":true,"login_url":"","managed":true,"mode":"header"})"},
      {"nobody", R"({"admin":true,"backend":null,"login_url":"","managed":true,"mode":"header"})"},
  };
  for (const auto& c : cases) {
    TestRequest req = c.uid ? TestRequest("GET", "/velmo-api/info", {{"X-PLX-UID", c.uid}})
                            : TestRequest("GET", "/velmo-api/info");
    ResponseRecorder rec = serve(h, std::move(req));
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.body(), c.want + "\n") << (c.uid ? c.uid : "(no uid)");
  }
  // Asking is no use of a backend: nobody got one.
  EXPECT_EQ(mgr->Statuses().count("nobody"), 0u);

  // The caller with a failed start sees its cause, as the operator does.
  ResponseRecorder bad = serve(h, TestRequest("GET", "/velmo-api/info", {{"X-PLX-UID", "bad"}}));
  const json::object b = json::parse(bad.body()).as_object();
  EXPECT_EQ(keysOf(b), (std::vector<std::string>{"admin", "backend", "login_url", "managed", "mode"}));
  EXPECT_EQ(b.at("backend").at("state").as_string(), "down");
  EXPECT_NE(std::string(b.at("backend").at("last_error").as_string()).find("zb server 进程已退出"), std::string::npos);
  EXPECT_EQ(b.at("backend").at("retry_in_ms").as_int64(), 300000);
  const std::string admin =
      serve(h, TestRequest("GET", "/velmo-api/admin/statuses", {{"Authorization", "Bearer tok"}})).body();
  EXPECT_NE(admin.find(json::serialize(b.at("backend"))), std::string::npos) << admin;
}

// A start under way is "starting" in both answers, and counts as use: the
// reaper would leave it alone.
TEST_F(BackendView, AStartUnderWayIsStarting) {
  zbserver::ManagerConfig cfg = config("slow");
  cfg.IdleTTL = 30min;
  cfg.ExtraEnv = {"ZB_HEALTHY_AFTER=1s"};
  mgr = zbserver::NewManager(cfg, clock);
  auto h = handler(headerMode());
  std::jthread start([this] { EXPECT_FALSE(mgr->Get("slow").err); });  // joined on every way out
  auto stateOf = [&] {
    const json::object info =
        json::parse(serve(h, TestRequest("GET", "/velmo-api/info", {{"X-PLX-UID", "slow"}})).body()).as_object();
    return info.at("backend").is_null() ? std::string("none") : std::string(info.at("backend").at("state").as_string());
  };
  std::string seen = stateOf();
  for (int i = 0; i < 5000 && seen == "none"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = stateOf();
  }
  ASSERT_EQ(seen, "starting");
  clock.Advance(10min);
  const json::object slow = json::parse(serve(h, TestRequest("GET", "/velmo-api/admin/statuses",
                                                             {{"Authorization", "Bearer tok"}})).body())
                                .as_object()
                                .at("users")
                                .at("slow")
                                .as_object();
  EXPECT_EQ(slow.at("state").as_string(), "starting");
  EXPECT_EQ(slow.at("running").as_bool(), false);
  EXPECT_EQ(slow.at("idle_ms").as_int64(), 0);
  EXPECT_EQ(slow.at("reap_in_ms").as_int64(), 30 * 60000);
  start.join();
  EXPECT_EQ(stateOf(), "running");
}

TEST_F(BackendView, InfoInTheOtherModes) {
  // A mode with a login: its URL below the prefix; no admin API.
  Options sso;
  sso.Mode = "sso";
  sso.Resolver = std::make_shared<CookieResolver>();
  auto h = handler(sso);
  EXPECT_EQ(serve(h, TestRequest("GET", "/velmo-api/info")).body(),
            "{\"admin\":false,\"login_url\":\"/velmo-api/auth/login\",\"managed\":true,\"mode\":\"sso\"}\n");
  ASSERT_FALSE(mgr->Get("ann").err);
  const json::object ann =
      json::parse(serve(h, TestRequest("GET", "/velmo-api/info", {{"Cookie", "who=ann"}})).body()).as_object();
  EXPECT_EQ(ann.at("backend").at("state").as_string(), "running");

  // A fixed upstream: answered here, never forwarded (nothing listens there).
  Options fixed;
  fixed.Mode = "single";
  fixed.FixedUpstream = boost::urls::url("http://127.0.0.1:9");
  auto g = Gateway::New(fixed);
  ResponseRecorder rec = serve(g->Handler(), TestRequest("GET", "/velmo-api/info"));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "{\"admin\":false,\"login_url\":\"\",\"managed\":false,\"mode\":\"single\"}\n");
  // Only the exact path is the gateway's: below it the API goes on.
  EXPECT_EQ(serve(g->Handler(), TestRequest("GET", "/velmo-api/info/x")).status(), 502);
}

}  // namespace
}  // namespace velmo::gateway
