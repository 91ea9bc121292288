// The lifecycle webhook: the events of a real manager as a receiver gets them
// (members, order, escaping, signature), the gateway's wiring with idle
// reaping and shutdown, and what gets logged when a delivery fails.
#include "gateway/Webhook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "support/PortBlock.h"
#include "support/FakeClock.h"
#include "base/Logger.h"
#include "gateway/Gateway.h"
#include "gateway/WebhookSender.h"
#include "identity/SingleResolver.h"
#include "net/HookReceiver.h"
#include "net/ProxyTestKit.h"
#include "zbserver/Manager.h"

namespace velmo::gateway {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using velmo::testing::HmacHex;
using velmo::testing::HookReceiver;
using velmo::testing::HookRequest;
namespace fs = std::filesystem;

// Log lines of one test, waited for as they come.
class LogLines {
 public:
  LogLines() {
    logger::SetCaptureForTest([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  ~LogLines() { logger::SetCaptureForTest(nullptr); }
  bool Wait(std::size_t n, double seconds = 20) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, duration<double>(seconds), [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class WebhookFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-test-webhook-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<zbserver::Manager> manager(std::vector<std::string> extraEnv = {}, Duration idle = 0s) {
    zbserver::ManagerConfig cfg;
    cfg.ZbBin = ZB_BIN_PATH;
    cfg.DataRoot = dir.string();
    cfg.PortMin = ports.port(0);
    cfg.PortMax = ports.port(4);
    cfg.IdleTTL = idle;
    cfg.ExtraEnv = std::move(extraEnv);
    return zbserver::NewManager(cfg, clock);
  }

  // The one request the receiver got after `before` others, waited for.
  static HookRequest next(HookReceiver& rx, std::size_t before) {
    EXPECT_TRUE(rx.WaitRequests(before + 1, 20));
    auto all = rx.Requests();
    EXPECT_EQ(all.size(), before + 1);
    return all.size() > before ? all[before] : HookRequest{};
  }

  fs::path dir;
  FakeClock clock;
  testing::PortBlock ports{5};
};

// Every event of a real manager, as the receiver gets it: exact bytes, the
// signature only with a secret, and the signature over the bytes received.
TEST_F(WebhookFixture, EventsAreCompactSortedEscapedAndSignedOverTheExactBody) {
  const std::string uid = "a<b&c>";
  const std::string escaped = R"(a\u003cb\u0026c\u003e)";
  for (const std::string secret : {"", "s3cret key"}) {
    SCOPED_TRACE("secret=" + secret);
    HookReceiver rx;
    // Fractions of a second are cut off, not rounded.
    FakeClock wall(sys_days(2025y / January / 31) + 8h + 15min + 30s + 999ms);
    auto sender = std::make_shared<WebhookSender>(rx.url("/hooks/velmo?key=1&x=%2F"), secret, 5000ms, wall);
    const std::string ts = "2025-01-31T08:15:30Z";

    auto mgr = manager();
    wireWebhook(*mgr, sender);
    ASSERT_FALSE(mgr->Get(uid).err);
    const std::string addr = mgr->UserAddr(uid);
    HookRequest started = next(rx, 0);
    mgr->Stop(uid);
    HookRequest stopped = next(rx, 1);

    auto failing = manager({"ZB_EXIT_AT_ONCE=1"});
    wireWebhook(*failing, sender);
    ASSERT_TRUE(failing->Get(uid).err);
    HookRequest crashed = next(rx, 2);

    struct Want {
      const HookRequest& got;
      std::string body;
    };
    const Want wants[] = {
        {started, R"({"addr":")" + addr + R"(","ts":")" + ts + R"(","type":"proc.started","uid":")" + escaped + R"("})"},
        {stopped, R"({"reason":"stop","ts":")" + ts + R"(","type":"proc.stopped","uid":")" + escaped + R"("})"},
        {crashed, R"({"ts":")" + ts + R"(","type":"proc.crashed","uid":")" + escaped + R"("})"},
    };
    for (const Want& w : wants) {
      EXPECT_EQ(w.got.body, w.body);
      EXPECT_EQ(w.got.method, "POST");
      EXPECT_EQ(w.got.target, "/hooks/velmo?key=1&x=%2F");
      EXPECT_EQ(w.got.header.at("content-type"), "application/json");
      EXPECT_EQ(w.got.header.at("content-length"), std::to_string(w.got.body.size()));
      if (secret.empty()) {
        EXPECT_EQ(w.got.header.count("x-velmo-signature"), 0u);
      } else {
        ASSERT_EQ(w.got.header.count("x-velmo-signature"), 1u);
        EXPECT_EQ(w.got.header.at("x-velmo-signature"), "sha256 " + HmacHex(secret, w.got.body));
      }
    }
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
    // The shutdown's own events still use the clock of this round.
    mgr->Shutdown();
    failing->Shutdown();
    mgr->WaitHooks();
    failing->WaitHooks();
  }
}

// Through the gateway's own wiring: an idle backend reaped is reported as
// "stop", the backends stopped at shutdown as "shutdown"; a manager without a
// webhook URL keeps the hooks it had.
TEST_F(WebhookFixture, TheGatewayReportsReapingAndShutdown) {
  HookReceiver rx;
  auto mgr = manager({}, 30min);
  Options o;
  o.Resolver = identity::NewSingle({"local", "x"});
  o.Manager = mgr;
  o.WebhookURL = rx.url();
  o.WebhookSecret = "k";
  auto g = Gateway::NewWithReapPeriod(o, 10ms);

  ASSERT_FALSE(mgr->Get("idle").err);
  EXPECT_NE(next(rx, 0).body.find(R"("type":"proc.started","uid":"idle"})"), std::string::npos);
  clock.Advance(31min);
  HookRequest reaped = next(rx, 1);
  EXPECT_NE(reaped.body.find(R"({"reason":"stop","ts":")"), std::string::npos) << reaped.body;
  EXPECT_NE(reaped.body.find(R"(","type":"proc.stopped","uid":"idle"})"), std::string::npos) << reaped.body;
  EXPECT_TRUE(std::regex_search(reaped.body, std::regex(R"re("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re")))
      << reaped.body;

  ASSERT_FALSE(mgr->Get("busy").err);
  (void)next(rx, 2);
  g->Shutdown();
  HookRequest down = next(rx, 3);
  EXPECT_NE(down.body.find(R"({"reason":"shutdown","ts":")"), std::string::npos) << down.body;
  EXPECT_NE(down.body.find(R"("uid":"busy"})"), std::string::npos) << down.body;
  EXPECT_EQ(down.header.at("x-velmo-signature"), "sha256 " + HmacHex("k", down.body));
}

TEST_F(WebhookFixture, WithoutAURLTheManagersHooksStayAsTheyWere) {
  auto mgr = manager();
  std::atomic<int> starts{0};
  mgr->SetHooks([&](const std::string&, const std::string&) { ++starts; }, nullptr, nullptr);
  Options o;
  o.Manager = mgr;
  o.WebhookSecret = "ignored";
  auto g = Gateway::New(o);
  ASSERT_FALSE(mgr->Get("u").err);
  mgr->WaitHooks();
  EXPECT_EQ(starts.load(), 1);
  g->Shutdown();
}

// What a delivery logs: nothing for any answer, one line per event that could
// not be built or delivered, and never the secret, the URL's path or the body.
TEST(WebhookLog, OneLinePerFailedEventAndNothingForAnAnswer) {
  const std::string secret = "do-not-log-me";
  const std::string pathToken = "tok3n-in-path";
  // The first request is answered 500, every later one never.
  HookReceiver rx([n = 0](const HookRequest&) mutable {
    return n++ == 0 ? HookReceiver::Status(500) : HookReceiver::Hang();
  });
  struct Case {
    std::string name, url;
    int events;
    bool oneByOne;                   // each event sent once the receiver has the one before
    std::vector<std::string> lines;  // each a prefix of the line logged
  };
  const Case cases[] = {
      {"answered 500, then no answer", rx.url("/" + pathToken), 2, true,
       {"webhook 投递失败: Operation timed out after"}},
      {"URL does not parse", "http://[::1/" + pathToken, 2, false,
       {"webhook 构建请求失败: Bad IPv6 address", "webhook 构建请求失败: Bad IPv6 address"}},
      {"refused", "http://127.0.0.1:" + std::to_string(net::proxytest::DeadPort()) + "/" + pathToken, 1, false,
       {"webhook 投递失败: Failed to connect to 127.0.0.1 port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    {
      WebhookSender s(c.url, secret, 300ms);
      for (int i = 0; i < c.events; ++i) {
        s.Send({{"type", "proc.crashed"}, {"uid", "user-" + std::to_string(i)}});
        // The 500 is answered long before the hang runs out: the one line
        // logged then shows that the 500 logged nothing.
        if (c.oneByOne) {
          ASSERT_TRUE(rx.WaitRequests(static_cast<std::size_t>(i) + 1, 20));
        }
      }
      ASSERT_TRUE(log.Wait(c.lines.size()));
    }
    auto lines = log.All();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
      for (const std::string& hidden : {secret, pathToken, std::string("proc.crashed"), std::string("user-")}) {
        EXPECT_EQ(lines[i].find(hidden), std::string::npos) << lines[i];
      }
    }
  }
}

}  // namespace
}  // namespace velmo::gateway
