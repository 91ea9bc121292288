// The idle reaper and the shutdown of a gateway with a backend manager.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/PortBlock.h"
#include "support/FakeClock.h"
#include "gateway/Gateway.h"
#include "identity/SingleResolver.h"
#include "zbserver/Manager.h"

namespace velmo::gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Reaper, PeriodIsAQuarterOfTheIdleTimeButAtLeast30s) {
  struct Case {
    Duration ttl, period;
  };
  // 30min / 4 = 450s and 1h / 4 = 15min. 2min / 4 is exactly the 30s floor, while 1min / 4 = 15s
  // is raised to it. Zero or a negative time gives 0, not the floor.
  const Case cases[] = {{0s, 0s}, {-5min, 0s}, {1min, 30s}, {2min, 30s}, {30min, 450s}, {1h, 15min}};
  for (const auto& c : cases) EXPECT_EQ(ReapPeriod(c.ttl), c.period) << c.ttl.count();
}

class ReaperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/velmo-test-reaper-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<zbserver::Manager> manager(Duration idle) {
    zbserver::ManagerConfig cfg;
    cfg.ZbBin = ZB_BIN_PATH;
    cfg.DataRoot = dir.string();
    cfg.PortMin = ports.port(0);
    cfg.PortMax = ports.port(4);
    cfg.IdleTTL = idle;
    return zbserver::NewManager(cfg, clock);
  }

  // Polls in real time for at least 5s (500 rounds of 10ms), since moving the fake clock does not
  // make the reaper's next tick come sooner.
  static bool waitEmpty(zbserver::Manager& m) {
    for (int i = 0; i < 500; ++i) {
      if (m.Statuses().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir;
  FakeClock clock;
  testing::PortBlock ports{5};
};

TEST_F(ReaperFixture, StopsBackendsIdleLongerThanTheIdleTime) {
  auto mgr = manager(30min);
  Options o;
  o.Resolver = identity::NewSingle({"local", "x"});
  o.Manager = mgr;
  // With the usual period, 30min / 4, the first tick would come after 450s; 10ms lets the test see
  // several.
  auto g = Gateway::NewWithReapPeriod(o, 10ms);
  ASSERT_FALSE(mgr->Get("local").err);
  std::this_thread::sleep_for(50ms);  // a few ticks: still fresh
  EXPECT_EQ(mgr->Statuses().size(), 1u);
  // One minute past the limit, so the next tick has to find the backend idle for too long.
  clock.Advance(31min);
  EXPECT_TRUE(waitEmpty(*mgr));
  g->Shutdown();
  // Counted as reaped, not as an operator's stop, though the hook says "stop".
  EXPECT_EQ(mgr->Stats().stopsIdle.Value(), 1u);
  EXPECT_EQ(mgr->Stats().stopsStop.Value(), 0u);
}

TEST_F(ReaperFixture, ShutdownStopsEveryBackendOnce) {
  auto mgr = manager(0s);  // no reaper at all
  int stops = 0;
  std::mutex mu;
  mgr->SetHooks(nullptr, [&](const std::string&, const std::string& reason) {
    // The hook may run on another thread, hence the lock around the counter.
    std::lock_guard lock(mu);
    EXPECT_EQ(reason, "shutdown");
    stops++;
  }, nullptr);
  Options o;
  o.Manager = mgr;
  auto g = Gateway::New(o);
  ASSERT_FALSE(mgr->Get("a").err);
  ASSERT_FALSE(mgr->Get("b").err);
  g->Shutdown();
  g->Shutdown();
  // Hooks may still be running when Shutdown returns. Waiting for them here is what allows stops
  // to be read without the lock below.
  mgr->WaitHooks();
  EXPECT_TRUE(mgr->Statuses().empty());
  // One stop each for "a" and "b"; the second Shutdown must add none.
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(mgr->Stats().stopsShutdown.Value(), 2u);
  EXPECT_EQ(mgr->Stats().startsOK.Value(), 2u);
}

}  // namespace
}  // namespace velmo::gateway
