// The operator's admin API through the real binary: the token check, the
// route table and its failure answers, and actions on real backends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BackendPids.h"
#include "GatewayProcess.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kToken = "s3cret-admin";
constexpr std::string_view kUnauthorized = R"({"error":{"message":"管理令牌无效","type":"unauthorized"}})";
constexpr std::string_view kIndex = R"({"endpoints":["statuses","start?uid=","stop?uid=","restart?uid="]})";

Response admin(int port, const std::string& path, const std::string& method = "POST",
               const std::string& auth = std::string("Bearer ") + kToken) {
  std::map<std::string, std::string> h{{"Origin", "http://elsewhere.example"}};
  if (!auth.empty()) h["Authorization"] = auth;
  return Get(port, "/velmo-api/admin" + path, h, method);
}

class Admin : public ::testing::Test {
 protected:
  std::map<std::string, std::string> headerEnv(int ports, const std::string& bin = ZB_BIN_PATH) {
    portMin = FreePortRange(ports);
    return {{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", bin}, {"VELMO_DATA", data.path.string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)}, {"VELMO_PORT_MAX", std::to_string(portMin + ports - 1)},
            {"VELMO_ADMIN_TOKEN", kToken}};
  }
  std::string addr(int i) const { return "127.0.0.1:" + std::to_string(portMin + i); }
  TempDir data;
  int portMin = 0;
};

TEST_F(Admin, TokenCheckAndRouteTable) {
  GatewayProcess gw(headerEnv(2));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  // Anything but the exact value is refused, before the routes are looked at.
  // (A trailing space never arrives: the HTTP parser drops it from any field
  // value. The unit test of requireAdmin covers it.)
  for (const std::string auth : {"", "bearer s3cret-admin", "Bearer  s3cret-admin", "Bearer s3cret-admin x",
                                 "Bearer s3cret-admi", "s3cret-admin", "Bearer s3cret-admin2"}) {
    Response r = admin(gw.port(), "/statuses", "GET", auth);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, kUnauthorized) << auth;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  struct Case {
    std::string path, method;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/", "GET", 200, std::string(kIndex)},
      {"/statuses/", "GET", 200, std::string(kIndex)},
      {"/start/", "POST", 200, std::string(kIndex)},
      {"/nothing-here", "DELETE", 200, std::string(kIndex)},
      {"/start?uid=a", "GET", 405, "method not allowed\n"},
      {"/restart?uid=a", "PUT", 405, "method not allowed\n"},
      {"/stop", "GET", 405, "method not allowed\n"},
      {"/start", "POST", 400, "missing uid\n"},
      {"/restart?uid=", "POST", 400, "missing uid\n"},
      {"/stop?other=x", "POST", 400, "missing uid\n"},
      {"/stop?uid=never-seen", "POST", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    Response r = admin(gw.port(), c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    // Security headers as everywhere; the API's CORS headers never.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << c.path;
    EXPECT_FALSE(r.has("access-control-allow-origin")) << c.path;
  }
  // The list takes any method; nobody is registered yet, no start is under way.
  Response list = admin(gw.port(), "/statuses", "PUT");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.rfind("{\"managed\":true,\"queue\":{\"concurrency\":", 0), 0u) << list.body;
  EXPECT_EQ(list.body.substr(list.body.size() - 13), ",\"users\":{}}\n") << list.body;
  json::object queue = ParseObject(list.body)["queue"].as_object();
  EXPECT_EQ(queue["queued"].as_int64(), 0);
  EXPECT_EQ(queue["running"].as_int64(), 0);
  // The bare mount point is the route table's redirect.
  Response bare = Get(gw.port(), "/velmo-api/admin");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location"), "/velmo-api/admin/");
}

TEST_F(Admin, ActionsOnBackends) {
  auto env = headerEnv(4);
  env["VELMO_MAX_USERS"] = "2";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();

  Response started = admin(gw.port(), "/start?uid=a%20%3Cb%3E");
  ASSERT_EQ(started.status, 200) << started.body;
  json::object s = ParseObject(started.body);
  int pid = static_cast<int>(s["pid"].as_int64());
  EXPECT_GT(pid, 0);
  EXPECT_EQ(started.body, "{\"addr\":\"" + addr(0) + "\",\"ok\":true,\"pid\":" + std::to_string(pid) +
                              ",\"running\":true,\"uid\":\"a \\u003cb\\u003e\"}\n");
  // Started again: the same process.
  EXPECT_EQ(ParseObject(admin(gw.port(), "/start?uid=a%20%3Cb%3E").body)["pid"].as_int64(), pid);
  // The user's own request reaches the same backend.
  EXPECT_EQ(BackendOfEcho(ParseObject(Get(gw.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", "a <b>"}}).body)).status,
            pid);

  // The list's four members of a backend, in key order among the others.
  Response list = admin(gw.port(), "/statuses", "GET");
  EXPECT_NE(list.body.find(",\"users\":{\"a \\u003cb\\u003e\":{\"addr\":\"" + addr(0) + "\",\"connections\":0,"),
            std::string::npos)
      << list.body;
  json::object users = ParseObject(list.body)["users"].as_object();
  ASSERT_EQ(users.size(), 1u);
  json::object a = users["a <b>"].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"addr", "connections", "cpu_usec", "idle_ms", "last_error", "memory_bytes",
                                            "pid", "reap_in_ms", "retry_in_ms", "running", "started_at", "state",
                                            "tasks", "tunnels", "uptime_ms"}));
  EXPECT_EQ(a["last_error"].as_string(), "");
  EXPECT_EQ(a["pid"].as_int64(), pid);
  EXPECT_EQ(a["running"].as_bool(), true);
  EXPECT_EQ(a["state"].as_string(), "running");
  EXPECT_EQ(a["tunnels"].as_int64(), 0);

  // A restart stops the old backend and starts one on the next port.
  Response restarted = admin(gw.port(), "/restart?uid=a%20%3Cb%3E");
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(ParseObject(restarted.body)["addr"].as_string(), addr(1));
  EXPECT_NE(ParseObject(restarted.body)["pid"].as_int64(), pid);

  // The user limit counts registered users.
  ASSERT_EQ(admin(gw.port(), "/start?uid=b").status, 200);
  Response limit = admin(gw.port(), "/start?uid=c");
  EXPECT_EQ(limit.status, 429);
  EXPECT_EQ(limit.body, "托管用户进程已达上限(2)\n");

  EXPECT_EQ(admin(gw.port(), "/stop?uid=b").body, R"({"ok":true})");
  EXPECT_EQ(admin(gw.port(), "/statuses", "GET").body.find("\"b\""), std::string::npos);
}

// A start that fails puts the user into a cool-down; a restart removes the
// entry and starts at once, on the next port of the cycle.
TEST_F(Admin, RestartDuringACooldown) {
  // Outside the data root, which no backend sees; the backend may remove the flag.
  TempDir tools;
  const fs::path flag = tools.path / "fail-once";
  const fs::path bin = tools.path / "zb-fail-once";
  std::ofstream(flag) << "";
  std::ofstream(bin) << "#!/bin/sh\nif rm '" << flag.string() << "' 2>/dev/null; then exit 7; fi\nexec '" ZB_BIN_PATH
                        "' \"$@\"\n";
  fs::permissions(bin, fs::perms::owner_all);
  auto env = headerEnv(3, bin.string());
  env["VELMO_SANDBOX_READ"] = ZB_BIN_PATH;
  env["VELMO_SANDBOX_WRITE"] = tools.path.string();
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();

  Response failed = admin(gw.port(), "/start?uid=u");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body.rfind("zb server 启动失败: zb server 进程已退出(详见 ", 0), 0u) << failed.body;
  Response cooling = admin(gw.port(), "/start?uid=u");
  EXPECT_EQ(cooling.status, 503);
  EXPECT_EQ(cooling.body, "zb server 启动冷却中(近期连续启动失败)\n");
  json::object list = ParseObject(admin(gw.port(), "/statuses", "GET").body);
  json::object u = list["users"].as_object()["u"].as_object();
  EXPECT_EQ(u["running"].as_bool(), false);
  EXPECT_NE(std::string(u["last_error"].as_string()).find("zb server 进程已退出"), std::string::npos);

  Response restarted = admin(gw.port(), "/restart?uid=u");
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(ParseObject(restarted.body)["addr"].as_string(), addr(1));
}

TEST_F(Admin, FixedUpstreamIsNotManaged) {
  GatewayProcess gw(std::map<std::string, std::string>{{"VELMO_UPSTREAM", "http://127.0.0.1:9"}, {"VELMO_ADMIN_TOKEN", kToken}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_EQ(admin(gw.port(), "/statuses", "GET").body, "{\"managed\":false}\n");
  // Method first, then uid, then the manager.
  EXPECT_EQ(admin(gw.port(), "/stop", "GET").status, 405);
  EXPECT_EQ(admin(gw.port(), "/stop").status, 400);
  for (const std::string path : {"/start?uid=x", "/restart?uid=x", "/stop?uid=x"}) {
    Response r = admin(gw.port(), path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body, "not managed\n") << path;
  }
}

// Without a token there is no admin API: the path is an API path like any other.
TEST_F(Admin, NoTokenNoRoutes) {
  auto env = headerEnv(1);
  env.erase("VELMO_ADMIN_TOKEN");
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  Response r = admin(gw.port(), "/statuses", "GET");
  EXPECT_EQ(r.status, 401);  // no uid header: the API's own answer
  EXPECT_NE(r.body.find("\"type\":\"unauthorized\""), std::string::npos);
  EXPECT_EQ(r.body.find("管理令牌无效"), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
