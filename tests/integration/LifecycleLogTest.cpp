// What the gateway's log tells an operator about the backends, through the
// real binary: a line for each start, readiness, stop (by an operator, the
// idle reaper, the shutdown) and failed start with its cause, the admin
// actions with their client, the same events on the admin events route; and
// that no line ever holds a secret the gateway was given or handed out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "GatewayProcess.h"
#include "base/Strings.h"
#include "net/HookReceiver.h"
#include "net/LiveServer.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kAdminToken = "adm1n-t0ken-9f2c";

Response admin(int port, const std::string& path, const std::string& method = "POST",
               const std::string& token = kAdminToken) {
  return Get(port, "/velmo-api/admin" + path, {{"Authorization", "Bearer " + token}}, method);
}

// "kind uid" of each event the admin events route lists, oldest first.
std::vector<std::string> eventKinds(int port) {
  std::vector<std::string> out;
  json::object all = ParseObject(admin(port, "/events", "GET").body);
  if (!all.contains("events")) return out;
  for (const auto& e : all["events"].as_array()) {
    const json::object& o = e.as_object();
    out.push_back(std::string(o.at("uid").as_string()) + " " + std::string(o.at("kind").as_string()));
  }
  return out;
}

class LifecycleLog : public ::testing::Test {
 protected:
  std::map<std::string, std::string> headerEnv(int ports, const std::string& bin = ZB_BIN_PATH) {
    portMin = FreePortRange(ports);
    return {{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", bin}, {"VELMO_DATA", data.path.string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)}, {"VELMO_PORT_MAX", std::to_string(portMin + ports - 1)},
            {"VELMO_ADMIN_TOKEN", kAdminToken}};
  }
  std::string addr(int i) const { return "127.0.0.1:" + std::to_string(portMin + i); }
  static Response as(int port, const std::string& uid) {
    return Get(port, "/velmo-api/v1/echo", {{"X-PLX-UID", uid}});
  }
  static std::string pidOf(int port, const std::string& uid) {
    json::object all = ParseObject(admin(port, "/statuses", "GET").body);
    return std::to_string(all["users"].as_object()[uid].as_object()["pid"].as_int64());
  }

  TempDir data;
  int portMin = 0;
};

// A user's start and readiness, an operator's start and stop of another, the
// idle reaper's stop of the first (the reaper's shortest period is 30 s, its
// first tick that long after the start) and the shutdown's stop of a third.
TEST_F(LifecycleLog, StartsReadinessAndStopsByEachReason) {
  auto env = headerEnv(3);
  env["VELMO_IDLE_TTL"] = "1s";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const auto started = std::chrono::steady_clock::now();

  ASSERT_EQ(as(gw.port(), "alice").status, 200) << gw.Log();
  const std::string alicePid = pidOf(gw.port(), "alice");
  EXPECT_NE(gw.Log().find("zb server 请求启动 uid=alice addr=" + addr(0) + "\n"), std::string::npos) << gw.Log();
  EXPECT_NE(gw.Log().find("zb server 已就绪 uid=alice addr=" + addr(0) + " pid=" + alicePid + " took="),
            std::string::npos)
      << gw.Log();

  ASSERT_EQ(admin(gw.port(), "/start?uid=bob").status, 200) << gw.Log();
  const std::string bobPid = pidOf(gw.port(), "bob");
  ASSERT_EQ(admin(gw.port(), "/stop?uid=bob").status, 200) << gw.Log();
  const std::string log = gw.Log();
  EXPECT_TRUE(std::regex_search(log, std::regex("管理操作 uid=bob route=/start client=127\\.0\\.0\\.1:\\d+\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("管理操作 uid=bob route=/stop client=127\\.0\\.0\\.1:\\d+\n"))) << log;
  EXPECT_NE(log.find("zb server 已停止 uid=bob addr=" + addr(1) + " pid=" + bobPid + " reason=stop\n"),
            std::string::npos)
      << log;

  const std::string reaped = "zb server 已停止 uid=alice addr=" + addr(0) + " pid=" + alicePid + " reason=idle\n";
  const double left = 40 - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(gw.WaitForLog(reaped, left)) << gw.Log();

  ASSERT_EQ(as(gw.port(), "carol").status, 200) << gw.Log();
  const std::string carolPid = pidOf(gw.port(), "carol");
  EXPECT_EQ(eventKinds(gw.port()),
            (std::vector<std::string>{"alice start_requested", "alice ready", "bob admin", "bob start_requested",
                                      "bob ready", "bob admin", "bob stopped", "alice stopped",
                                      "carol start_requested", "carol ready"}));

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(20), 0) << gw.Log();
  EXPECT_NE(gw.Log().find("zb server 已停止 uid=carol addr=" + addr(2) + " pid=" + carolPid + " reason=shutdown\n"),
            std::string::npos)
      << gw.Log();
}

// A program that does not exist: the failed start's line names the cause the
// user's answer gives; the refusals of the cool-down that follows are no
// starts and add no line.
TEST_F(LifecycleLog, AFailedStartNamesItsCause) {
  GatewayProcess gw(headerEnv(1, "/nonexistent/zb"));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  Response failed = as(gw.port(), "alice");
  ASSERT_EQ(failed.status, 503);
  const std::string prefix = "zb server 启动失败: ";
  ASSERT_EQ(failed.body.rfind(prefix, 0), 0u) << failed.body;
  const std::string cause = failed.body.substr(prefix.size(), failed.body.size() - prefix.size() - 1);
  EXPECT_NE(cause.find("/nonexistent/zb"), std::string::npos) << cause;
  EXPECT_EQ(as(gw.port(), "alice").status, 503);  // cooling down

  const std::string log = gw.Log();
  const std::string line = "zb server 启动失败 uid=alice addr=" + addr(0) + " cause=" + cause + "\n";
  EXPECT_NE(log.find("zb server 请求启动 uid=alice addr=" + addr(0) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one start, one line\n" << log;
}

// An identity server on loopback: any code is exchanged for kAccessToken,
// which userinfo answers with the user carol.
constexpr const char* kClientSecret = "cl1ent-secret-77ab";
constexpr const char* kCode = "auth-code-5e1d";
constexpr const char* kAccessToken = "idp-access-token-c3f0";
constexpr const char* kWebhookSecret = "w3bhook-secret-410e";

class Idp {
 public:
  Idp()
      : server_([](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
          char buf[4096];
          for (;;) {
            auto n = co_await r.body->Read(net::asio::buffer(buf));
            if (!n || *n == 0) break;
          }
          w.Header().set(net::http::field::content_type, "application/json");
          if (r.path == "/api/login/oauth/access_token") {
            (void)co_await w.Write(std::string(R"({"access_token":")") + kAccessToken + "\"}");
          } else if (r.path == "/api/userinfo") {
            (void)co_await w.Write(R"({"sub":"carol","name":"Carol","email":"carol@example.test"})");
          } else {
            w.WriteHeader(404);
          }
        }) {}
  [[nodiscard]] std::string url() const { return "http://" + server_.addr(); }

 private:
  net::testing::LiveServer server_;
};

std::string setCookieValue(const Response& r, const std::string& name) {
  auto it = r.headers.find("set-cookie");
  if (it == r.headers.end()) return "";
  for (const auto& v : it->second)
    if (v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
  return "";
}

// The sso mode with an identity server, the admin API, a signed webhook and
// the access log: a login, a start, the operator's restart, start and stop,
// the events, a logout and the shutdown. The whole log of the gateway then
// holds none of the secrets it was given (admin token, webhook secret, the
// identity server's client secret), none it came across (the login's code,
// the identity server's access token, the session cookie) and none of the
// backends' bearer tokens.
TEST_F(LifecycleLog, NoLineHoldsASecret) {
  Idp idp;
  HookReceiver hooks;
  const int ports = FreePortRange(2);
  GatewayProcess gw({{"VELMO_IDENTITY", "sso"},
                     {"SSO_ENDPOINT", idp.url()},
                     {"SSO_CLIENT_ID", "gw"},
                     {"SSO_CLIENT_SECRET", kClientSecret},
                     {"SSO_REDIRECT_URL", "http://127.0.0.1/velmo-api/auth/callback"},
                     {"VELMO_BIN", ZB_BIN_PATH},
                     {"VELMO_DATA", data.path.string()},
                     {"VELMO_PORT_MIN", std::to_string(ports)},
                     {"VELMO_PORT_MAX", std::to_string(ports + 1)},
                     {"VELMO_ADMIN_TOKEN", kAdminToken},
                     {"VELMO_WEBHOOK_URL", hooks.url()},
                     {"VELMO_WEBHOOK_SECRET", kWebhookSecret},
                     {"VELMO_ACCESS_LOG", "1"}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const int port = gw.port();
  std::vector<std::string> secrets = {kAdminToken, kWebhookSecret, kClientSecret, kCode, kAccessToken};
  auto tokenOf = [&](const std::string& uid) {
    return std::string(TrimSpace(ReadFile(data.path / "users" / uid / "server-data" / "token")));
  };

  Response login = Get(port, "/velmo-api/auth/login");
  ASSERT_EQ(login.status, 302);
  const std::string state = setCookieValue(login, "velmo_sso_state");
  ASSERT_FALSE(state.empty());
  Response back = Get(port, "/velmo-api/auth/callback?state=" + state + "&code=" + kCode,
                      {{"Cookie", "velmo_sso_state=" + state}});
  ASSERT_EQ(back.status, 302) << back.body << gw.Log();
  const std::string session = setCookieValue(back, "velmo_session");
  ASSERT_FALSE(session.empty());
  secrets.push_back(session);
  const std::map<std::string, std::string> cookie = {{"Cookie", "velmo_session=" + session}};

  ASSERT_EQ(Get(port, "/velmo-api/v1/echo", cookie).status, 200) << gw.Log();
  secrets.push_back(tokenOf("carol"));
  ASSERT_EQ(admin(port, "/restart?uid=carol").status, 200) << gw.Log();
  secrets.push_back(tokenOf("carol"));
  ASSERT_EQ(admin(port, "/start?uid=dave").status, 200) << gw.Log();
  secrets.push_back(tokenOf("dave"));
  ASSERT_EQ(admin(port, "/stop?uid=dave").status, 200) << gw.Log();
  EXPECT_EQ(admin(port, "/statuses", "GET").status, 200);
  EXPECT_EQ(admin(port, "/events", "GET").status, 200);
  EXPECT_EQ(admin(port, "/stop?uid=carol", "POST", "not-the-token").status, 401);
  EXPECT_EQ(Get(port, "/velmo-api/v1/echo", cookie).status, 200);
  // Started, stopped and started again (the restart), started and stopped.
  EXPECT_TRUE(hooks.WaitRequests(5, 10)) << gw.Log();
  EXPECT_EQ(Get(port, "/velmo-api/auth/logout", cookie, "POST").status, 200);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(20), 0) << gw.Log();

  const std::string log = gw.Log();
  // What the scan runs over: the lifecycle, the actions and the requests are all there.
  const std::vector<std::string> shown = {"zb server 已就绪 uid=carol ", "管理操作 uid=dave route=/stop ",
                                         "zb server 已停止 uid=carol ", "GET /velmo-api/auth/callback 302"};
  for (const std::string& line : shown) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  for (const std::string& secret : secrets) {
    ASSERT_GE(secret.size(), 8u) << "a secret too short to scan for";
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret << "\n" << log;
  }
}

}  // namespace
}  // namespace velmo::testing
