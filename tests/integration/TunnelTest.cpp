// Upgraded connections (WebSockets to the stand-in's echo) through the real
// binary: an open tunnel is use that the idle reaper leaves alone, the
// tunnel works over HTTPS, and it ends with what gave it its authority: the
// logout of its session (and only that session), an operator's stop.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "GatewayProcess.h"
#include "WsClient.h"
#include "net/TlsTestKit.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kToken = "tunnel-admin";
constexpr const char* kWs = "/velmo-api/v1/ws";

class Tunnels : public ::testing::Test {
 protected:
  std::map<std::string, std::string> headerEnv(int ports) {
    portMin = FreePortRange(ports);
    return {{"VELMO_IDENTITY", "header"},
            {"VELMO_BIN", ZB_BIN_PATH},
            {"VELMO_DATA", (data.path / "root").string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)},
            {"VELMO_PORT_MAX", std::to_string(portMin + ports - 1)},
            {"VELMO_ADMIN_TOKEN", kToken}};
  }
  static std::map<std::string, std::string> as(const std::string& uid) { return {{"X-PLX-UID", uid}}; }
  // The user's entry in the admin statuses; empty when the user has none.
  static json::object status(int port, const std::string& uid) {
    Response r = Get(port, "/velmo-api/admin/statuses", {{"Authorization", std::string("Bearer ") + kToken}});
    json::object all = ParseObject(r.body);
    if (!all.contains("users") || !all["users"].as_object().contains(uid)) return {};
    return all["users"].as_object()[uid].as_object();
  }
  static bool running(int port, const std::string& uid) {
    json::object st = status(port, uid);
    return !st.empty() && st["running"].as_bool();
  }

  TempDir data;
  int portMin = 0;
};

// The reaper looks every 30 s (its shortest period). With an idle time of
// 3 s, a user whose only request is long over is reaped at the first tick;
// one whose WebSocket carries a message a second is not, through two ticks,
// and neither is it for silence while the socket stays open; it is reaped at
// the first tick after the socket closed.
TEST_F(Tunnels, AnOpenTunnelIsUseThroughReaperTicksAndItsEndStartsTheIdleTime) {
  auto env = headerEnv(2);
  env["VELMO_IDLE_TTL"] = "3s";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_EQ(Get(gw.port(), "/velmo-api/v1/health", as("idle")).status, 200);
  auto ws = std::make_unique<WsClient>(gw.port(), kWs, as("busy"));
  ASSERT_EQ(ws->error(), "");
  EXPECT_EQ(status(gw.port(), "busy")["tunnels"].as_int64(), 1);

  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  // Steady traffic across the first tick, then silence across the second.
  while (std::chrono::steady_clock::now() - start < 40s) {
    const std::string msg = "m" + std::to_string(++sent);
    ASSERT_EQ(ws->Echo(msg), msg) << gw.Log();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_FALSE(running(gw.port(), "idle")) << "the control user was never reaped";
  std::this_thread::sleep_for(65s - (std::chrono::steady_clock::now() - start));
  EXPECT_TRUE(running(gw.port(), "busy")) << gw.Log();
  EXPECT_EQ(ws->Echo("after silence"), "after silence");

  ws.reset();
  std::this_thread::sleep_for(95s - (std::chrono::steady_clock::now() - start));
  EXPECT_FALSE(running(gw.port(), "busy")) << "a closed tunnel kept its backend from being reaped";
}

TEST_F(Tunnels, WorkOverHttps) {
  net::tlstest::TestCa ca;
  net::tlstest::Issued pair = ca.Issue("IP:127.0.0.1");
  data.Write("cert.pem", pair.certPem);
  data.Write("key.pem", pair.keyPem);
  auto env = headerEnv(1);
  env["VELMO_TLS_CERT"] = (data.path / "cert.pem").string();
  env["VELMO_TLS_KEY"] = (data.path / "key.pem").string();
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start("velmo-serve: https://")) << gw.Log();
  WsClient ws(gw.port(), kWs, as("tls-user"), ca.CertPem());
  ASSERT_EQ(ws.error(), "") << gw.Log();
  // Small messages, and one far larger than a TLS record or a relay buffer.
  for (int i = 0; i < 50; ++i) {
    const std::string msg = "hello " + std::to_string(i);
    ASSERT_EQ(ws.Echo(msg), msg);
  }
  const std::string big(1 << 20, 'q');
  EXPECT_EQ(ws.Echo(big), big);
}

// Two sessions of one user, a tunnel each, and an event stream of the first:
// the logout of one closes its tunnel and its stream and leaves the other's open.
TEST_F(Tunnels, LogoutClosesItsSessionsTunnelsOnly) {
  int portMin = FreePortRange(1);
  GatewayProcess gw({{"VELMO_IDENTITY", "sso"},
                     {"AUTH_DEV_EMAIL", "dev@example.test"},
                     {"VELMO_BIN", ZB_BIN_PATH},
                     {"VELMO_DATA", (data.path / "root").string()},
                     {"VELMO_PORT_MIN", std::to_string(portMin)},
                     {"VELMO_PORT_MAX", std::to_string(portMin)}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  auto session = [&] {
    Response login = Get(gw.port(), "/velmo-api/auth/login");
    for (const auto& v : login.headers["set-cookie"])
      if (v.rfind("velmo_session=", 0) == 0) return v.substr(0, v.find(';'));
    return std::string();
  };
  const std::string first = session(), second = session();
  ASSERT_NE(first, "");
  ASSERT_NE(first, second);
  WsClient a(gw.port(), kWs, {{"Cookie", first}});
  WsClient b(gw.port(), kWs, {{"Cookie", second}});
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  ASSERT_EQ(a.Echo("a"), "a");
  ASSERT_EQ(b.Echo("b"), "b");
  // 1000 events 100 ms apart: it would run for 100 s.
  auto stream = std::async(std::launch::async, [&] {
    return RawExchange(gw.port(),
                       "GET /velmo-api/v1/sse?n=1000&interval_ms=100 HTTP/1.1\r\nHost: x\r\nCookie: " + first +
                           "\r\n\r\n",
                       60);
  });
  std::this_thread::sleep_for(500ms);  // the stream has begun

  ASSERT_EQ(Get(gw.port(), "/velmo-api/auth/logout", {{"Cookie", first}}, "POST").status, 200);
  EXPECT_EQ(a.Receive(), std::nullopt) << "the logged-out session's tunnel stayed open";
  ASSERT_EQ(stream.wait_for(20s), std::future_status::ready) << "the logged-out session's stream went on";
  const std::string got = stream.get();
  EXPECT_NE(got.find("data: {\"seq\":1}"), std::string::npos) << got;
  EXPECT_EQ(got.find("data: {\"seq\":1000}"), std::string::npos) << got;
  EXPECT_EQ(b.Echo("still here"), "still here");
}

// The metrics page counts the open tunnels by user; an operator's stop of
// the backend closes them.
TEST_F(Tunnels, AreCountedAndAnOperatorsStopClosesThem) {
  auto env = headerEnv(1);
  const int metricsPort = FreePort();
  env["VELMO_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  WsClient ws(gw.port(), kWs, as("stopped"));
  WsClient second(gw.port(), kWs, as("stopped"));
  ASSERT_EQ(ws.error(), "");
  ASSERT_EQ(second.error(), "");
  ASSERT_EQ(ws.Echo("x"), "x");
  EXPECT_NE(Get(metricsPort, "/metrics").body.find("velmo_backend_tunnels{user=\"stopped\"} 2\n"), std::string::npos)
      << Get(metricsPort, "/metrics").body;
  Response stop = Get(gw.port(), "/velmo-api/admin/stop?uid=stopped", {{"Authorization", std::string("Bearer ") + kToken}},
                      "POST");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(ws.Receive(), std::nullopt);
  EXPECT_EQ(second.Receive(), std::nullopt);
  EXPECT_EQ(status(gw.port(), "stopped").size(), 0u);
  EXPECT_EQ(Get(metricsPort, "/metrics").body.find("velmo_backend_tunnels{"), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
