// The sso mode with its sessions in redis, through the real binaries: two
// gateways on one redis-server know each other's logins and logouts, the
// authentication route a front proxy calls names the caller's uid, and redis
// going away is a 503 with a clear text (never a 401, never a crash) until it
// is back, when requests succeed again without a restart. (The whole fleet
// behind nginx with a browser: tests/browser/fleet_sso.test.js.)
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "GatewayProcess.h"
#include "support/RedisServer.h"

namespace velmo::testing {
namespace {

constexpr const char* kPassword = "fleet-redis-password";
const std::string kStoreDown = "会话存储暂不可用,请稍后重试\n";

// The session cookie a login answer sets, as a Cookie header value.
std::string sessionCookie(const Response& r) {
  auto it = r.headers.find("set-cookie");
  if (it == r.headers.end()) return "";
  for (const auto& v : it->second)
    if (v.rfind("velmo_session=", 0) == 0) return v.substr(0, v.find(';'));
  return "";
}

// How often text occurs in log.
std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// Polls until the answer's status is `want` (at most 20 s); the last answer.
Response until(int want, const std::function<Response()>& probe) {
  Response r;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    r = probe();
    if (r.status == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return r;
}

class SSORedis : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RedisServer::Binary().empty()) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(redis_.Start()) << redis_.Log();
    const int ports = FreePortRange(4);
    const std::string url = redis_.URL();
    for (int i = 0; i < 2; ++i) {
      std::map<std::string, std::string> env = {
          {"VELMO_IDENTITY", "sso"}, {"AUTH_DEV_EMAIL", "abc"}, {"VELMO_BIN", ZB_BIN_PATH},
          {"VELMO_DATA", (tmp_.path / ("gw" + std::to_string(i))).string()},
          {"VELMO_PORT_MIN", std::to_string(ports + 2 * i)}, {"VELMO_PORT_MAX", std::to_string(ports + 2 * i + 1)}};
      // The password in the URL for one gateway, in its own setting for the other.
      if (i == 0) env["VELMO_SESSIONS_REDIS"] = "redis://:" + std::string(kPassword) + "@" + url.substr(8);
      else {
        env["VELMO_SESSIONS_REDIS"] = url;
        env["VELMO_SESSIONS_REDIS_PASSWORD"] = kPassword;
      }
      gw_[i] = std::make_unique<GatewayProcess>(env);
      ASSERT_TRUE(gw_[i]->Start()) << gw_[i]->Log();
    }
  }

  void TearDown() override {
    for (auto& gw : gw_) {
      if (!gw) continue;
      gw->Signal(SIGTERM);
      EXPECT_EQ(gw->WaitExit(30), 0) << gw->Log();
      EXPECT_EQ(gw->Log().find(kPassword), std::string::npos) << "the redis password reached the log";
    }
  }

  std::string login(int i) {
    Response r = Get(gw_[i]->port(), "/velmo-api/auth/login");
    EXPECT_EQ(r.status, 302) << r.body;
    return sessionCookie(r);
  }
  Response get(int i, const std::string& target, const std::string& cookie, const std::string& method = "GET") {
    std::map<std::string, std::string> h;
    if (!cookie.empty()) h["Cookie"] = cookie;
    return Get(gw_[i]->port(), target, h, method);
  }

  TempDir tmp_;
  RedisServer redis_{kPassword};
  std::array<std::unique_ptr<GatewayProcess>, 2> gw_;
};

TEST_F(SSORedis, GatewaysShareLoginsAndLogoutsAndNameTheUidForTheFrontProxy) {
  for (auto& gw : gw_)
    EXPECT_NE(gw->Log().find("会话存储: " + redis_.URL() + ",带密码(多网关共享)"), std::string::npos) << gw->Log();

  const std::string session = login(0);
  ASSERT_FALSE(session.empty());
  // Known to the other gateway at once, backend and all.
  Response who = get(1, "/velmo-api/whoami", session);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(ParseObject(who.body)["uid"].as_string(), "dev-ba7816bf8f01cfea");
  EXPECT_EQ(get(1, "/velmo-api/v1/echo", session).status, 200);

  // The front proxy's authentication route.
  struct Case {
    std::string cookie;
    int status;
    std::string uid;
  };
  const Case cases[] = {{session, 204, "dev-ba7816bf8f01cfea"},
                        {"", 401, ""},
                        {"velmo_session=" + std::string(64, '0'), 401, ""}};
  for (const Case& c : cases)
    for (int i = 0; i < 2; ++i) {
      Response r = get(i, "/velmo-api/auth/uid", c.cookie);
      EXPECT_EQ(r.status, c.status) << c.cookie << " at " << i;
      EXPECT_EQ(r.header("x-velmo-uid"), c.uid) << c.cookie << " at " << i;
    }

  // A logout through one gateway ends the session on the other too.
  Response out = get(1, "/velmo-api/auth/logout", session, "POST");
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(until(401, [&] { return get(0, "/velmo-api/whoami", session); }).status, 401);
  EXPECT_EQ(get(0, "/velmo-api/auth/uid", session).status, 401);
}

TEST_F(SSORedis, RedisDownIsA503WithAClearTextUntilItIsBackWithoutARestart) {
  const std::string session = login(0);
  ASSERT_EQ(get(1, "/velmo-api/whoami", session).status, 200);
  redis_.Stop();

  // Every route that needs the store says so, and nobody is sent to the login.
  for (int i = 0; i < 2; ++i) {
    for (const char* target : {"/velmo-api/whoami", "/velmo-api/v1/echo", "/velmo-api/auth/me", "/velmo-api/auth/uid"}) {
      Response r = until(503, [&] { return get(i, target, session); });
      EXPECT_EQ(r.status, 503) << target << " at " << i;
      EXPECT_EQ(r.body, kStoreDown) << target << " at " << i;
      EXPECT_FALSE(r.has("velmo-login")) << target;
    }
    Response in = get(i, "/velmo-api/auth/login", "");
    EXPECT_EQ(in.status, 503);
    EXPECT_EQ(in.body, "登录失败: " + kStoreDown);
    EXPECT_EQ(sessionCookie(in), "");
    // A logout that cannot end the session says so and keeps the cookie.
    Response out = get(i, "/velmo-api/auth/logout", session, "POST");
    EXPECT_EQ(out.status, 503);
    EXPECT_EQ(out.body, "退出失败: " + kStoreDown);
    EXPECT_FALSE(out.has("set-cookie"));
    // Without a cookie nothing needs the store: the usual 401.
    EXPECT_EQ(get(i, "/velmo-api/whoami", "").status, 401);
    EXPECT_TRUE(gw_[i]->WaitForLog("会话存储 " + redis_.URL() + " 不可用", 10)) << gw_[i]->Log();
  }

  // Back, with its sessions: the same cookie works again on both gateways,
  // which were never restarted, and logins too.
  ASSERT_TRUE(redis_.Start()) << redis_.Log();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(until(200, [&] { return get(i, "/velmo-api/whoami", session); }).status, 200) << i;
    EXPECT_EQ(get(i, "/velmo-api/v1/echo", session).status, 200) << i;
    EXPECT_TRUE(gw_[i]->WaitForLog("会话存储 " + redis_.URL() + " 已恢复", 10)) << gw_[i]->Log();
  }
  EXPECT_NE(login(1), "");
}

// An outage as a fleet sees it: requests keep coming while redis is away,
// several at a time, and a gateway's connections try to reconnect at moments
// of their own. Each gateway logs the loss once and the recovery once, and
// from its first answer after redis is back it serves every request,
// whichever of its connections takes it.
TEST_F(SSORedis, AnOutageIsOneLossLineAndOneRecoveryLineAndEndsAtTheFirstAnswer) {
  using namespace std::chrono_literals;
  const std::string session = login(0);
  ASSERT_FALSE(session.empty());
  // n of the same request at once.
  auto together = [](int n, const std::function<Response()>& request) {
    std::vector<std::future<Response>> running;
    for (int k = 0; k < n; ++k) running.push_back(std::async(std::launch::async, request));
    std::vector<Response> out;
    for (auto& r : running) out.push_back(r.get());
    return out;
  };
  auto lookups = [&](int n) {
    for (int i = 0; i < 2; ++i)
      for (const Response& r : together(n, [&] { return get(i, "/velmo-api/auth/uid", session); }))
        ASSERT_EQ(r.status, 503) << i << ": " << r.body;
  };

  redis_.Stop();
  // Lookups two at a time: each connection fails, again and again.
  for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
    lookups(2);
    std::this_thread::sleep_for(5ms);
  }
  // Then the connections fall out of step: past every backoff, one lookup
  // alone (one connection tries), and half a second later more (the other).
  std::this_thread::sleep_for(1100ms);
  lookups(1);
  std::this_thread::sleep_for(500ms);
  lookups(4);

  // Back on the same port. Both gateways are asked in turn until each has
  // answered; from its first answer on, each turn brings a gateway two logins
  // at once (a write each), each with the first lookup of its new session,
  // and every one is served.
  ASSERT_TRUE(redis_.Start()) << redis_.Log();
  constexpr int kTurns = 10;
  std::array<int, 2> served{-1, -1};  // turns served since the first answer; -1: none yet
  for (auto end = std::chrono::steady_clock::now() + 20s;
       (served[0] < kTurns || served[1] < kTurns) && std::chrono::steady_clock::now() < end;) {
    for (int i = 0; i < 2; ++i) {
      if (served[i] < 0) {
        Response r = get(i, "/velmo-api/auth/uid", session);
        if (r.status == 204) served[i] = 0;
        else ASSERT_EQ(r.status, 503) << i << ": " << r.body;
      } else if (served[i] < kTurns) {
        const std::vector<Response> logins = together(2, [&] {
          Response in = get(i, "/velmo-api/auth/login", "");
          return in.status == 302 ? get(i, "/velmo-api/auth/uid", sessionCookie(in)) : in;
        });
        for (const Response& r : logins)
          ASSERT_EQ(r.status, 204) << "turn " << served[i] << " after the first answer at " << i << ": " << r.body;
        ++served[i];
      }
    }
    if (served[0] < 0 || served[1] < 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(served, (std::array<int, 2>{kTurns, kTurns}));

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(occurrences(gw_[i]->Log(), "会话存储 " + redis_.URL() + " 不可用"), 1u) << gw_[i]->Log();
    EXPECT_EQ(occurrences(gw_[i]->Log(), "会话存储 " + redis_.URL() + " 已恢复"), 1u) << gw_[i]->Log();
  }
}

// A malformed address stops the start, and the message never repeats the
// password that may be in it.
TEST(SSORedisSettings, AMalformedAddressIsFatalWithoutShowingThePassword) {
  TempDir tmp;
  GatewayProcess gw({{"VELMO_IDENTITY", "sso"}, {"AUTH_DEV_EMAIL", "abc"}, {"VELMO_BIN", ZB_BIN_PATH},
                     {"VELMO_DATA", (tmp.path / "data").string()},
                     {"VELMO_SESSIONS_REDIS", "redis://:topsecret@cache:notaport/0"}});
  EXPECT_FALSE(gw.Start());
  EXPECT_EQ(gw.WaitExit(10), 1);
  EXPECT_NE(gw.Log().find("VELMO_SESSIONS_REDIS: bad port"), std::string::npos) << gw.Log();
  EXPECT_EQ(gw.Log().find("topsecret"), std::string::npos) << gw.Log();
}

}  // namespace
}  // namespace velmo::testing
