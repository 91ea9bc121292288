// The caps on connections (in all and per client address) and the budget for
// partial request headers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/LiveServer.h"
#include "net/ProxyTestKit.h"
#include "net/server/Server.h"
#include "support/RawClient.h"

namespace velmo::net::testing {
namespace {

using namespace std::chrono_literals;
using proxytest::WaitUntil;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

HandlerFn okHandler() {
  return [](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); };
}

// A connection that has had one answer and now waits, kept alive, for its next request.
std::unique_ptr<RawClient> idleClient(const std::string& addr) {
  auto c = std::make_unique<RawClient>(addr);
  EXPECT_TRUE(c->Send(kGet));
  auto res = c->ReadResponse();
  EXPECT_TRUE(res && res->status == 200);
  return c;
}

bool answers(RawClient& c) {
  if (!c.Send(kGet)) return false;
  auto res = c.ReadResponse();
  return res && res->status == 200;
}

struct CapCase {
  const char* name;
  std::size_t maxConns;
  std::size_t maxConnsPerAddr;
};

class ConnCap : public ::testing::TestWithParam<CapCase> {
 protected:
  ServerConfig config() const {
    ServerConfig cfg;
    cfg.threads = 1;  // the connections go idle in the order they were answered
    cfg.maxConns = GetParam().maxConns;
    cfg.maxConnsPerAddr = GetParam().maxConnsPerAddr;
    return cfg;
  }
};

TEST_P(ConnCap, NewcomerAtTheCapClosesTheLongestIdleConnection) {
  LiveServer srv(okHandler(), config());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(idleClient(srv.addr()));

  RawClient fresh(srv.addr());
  EXPECT_TRUE(answers(fresh));
  EXPECT_TRUE(idle[0]->WaitClosed());
  // The others stay, and serve their next requests.
  EXPECT_TRUE(answers(*idle[1]));
  EXPECT_TRUE(answers(*idle[2]));
  EXPECT_LE(srv.server().OpenConnections(), 3u);
}

TEST_P(ConnCap, NewcomerIsClosedWhenNoneIsIdle) {
  LiveServer srv(okHandler(), config());
  // Connections waiting for their first request are not idle: their clients
  // have just come and would have no reason to send again.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawClient>(srv.addr()));
    ASSERT_TRUE(WaitUntil([&] { return srv.server().OpenConnections() == waiting.size(); }));
  }
  RawClient refused(srv.addr());
  EXPECT_EQ(refused.ReadToEnd(), "");  // closed without a word
  for (auto& c : waiting) EXPECT_TRUE(answers(*c));
  // Once one of them is idle, a newcomer gets its place.
  RawClient later(srv.addr());
  EXPECT_TRUE(answers(later));
}

INSTANTIATE_TEST_SUITE_P(, ConnCap,
                         ::testing::Values(CapCase{"InAll", 3, 0}, CapCase{"PerAddress", 0, 3},
                                           CapCase{"PerAddressUnderALargerCap", 100, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnCapOff, ZeroMeansNoCap) {
  ServerConfig cfg;
  cfg.maxConns = 0;
  cfg.maxConnsPerAddr = 0;
  LiveServer srv(okHandler(), cfg);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 40; ++i) open.push_back(std::make_unique<RawClient>(srv.addr()));
  for (auto& c : open) EXPECT_TRUE(answers(*c));
}

TEST(HeaderBudget, GrowthPastTheBudgetIsAnswered431AndTheBudgetComesBack) {
  ServerConfig cfg;
  cfg.maxHeaderBytes = 1 << 20;
  cfg.headerMemoryMax = 256 * 1024;
  LiveServer srv(okHandler(), cfg);
  // 200 KiB of fields, each within the limit for one field, and no end yet.
  std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 4; ++i) part += "X-Big-" + std::to_string(i) + ": " + std::string(50 * 1024, 'a') + "\r\n";

  auto holder = std::make_unique<RawClient>(srv.addr());
  ASSERT_TRUE(holder->Send(part));
  ASSERT_TRUE(WaitUntil([&] { return srv.server().PartialHeaderBytes() >= 128 * 1024; }));

  RawClient second(srv.addr());
  (void)second.Send(part);
  auto res = second.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);

  // The holder finishes its header and is served: its share goes back.
  ASSERT_TRUE(holder->Send("\r\n"));
  res = holder->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(WaitUntil([&] { return srv.server().PartialHeaderBytes() == 0; }));

  // A client that leaves mid-header gives its share back as well.
  RawClient leaver(srv.addr());
  ASSERT_TRUE(leaver.Send(part));
  ASSERT_TRUE(WaitUntil([&] { return srv.server().PartialHeaderBytes() > 0; }));
  leaver.CloseWrite();
  EXPECT_TRUE(WaitUntil([&] { return srv.server().PartialHeaderBytes() == 0; }));

  // With the budget free again a large header is read whole.
  RawClient third(srv.addr());
  ASSERT_TRUE(third.Send(part + "\r\n"));
  res = third.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(HeaderBudget, SmallHeadersInTwoPartsAreNotCharged) {
  // A header that only fills the first read block costs nothing of the budget.
  ServerConfig cfg;
  cfg.headerMemoryMax = 1;
  LiveServer srv(okHandler(), cfg);
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHo"));
  ASSERT_TRUE(WaitUntil([&] { return srv.server().OpenConnections() == 1; }));
  ASSERT_TRUE(c.Send("st: x\r\n\r\n"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace velmo::net::testing
