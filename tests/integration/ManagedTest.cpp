// The managed modes through the real binary with the stand-in backend: a
// backend per user started on demand, limits, failed starts, readiness, and
// that no backend outlives the gateway.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "BackendPids.h"
#include "GatewayProcess.h"
#include "support/ImmutableDir.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits until pid is gone (reaped by someone, or a zombie of an exited parent).
bool goneWithin(int pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive(pid)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    // The program name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is sought. In "42 (zb) Z 1" the state is two characters after it. A zombie still answers
    // signal 0, so alive() alone would wait for a reaper that may not come.
    auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}


class Managed : public ::testing::Test {
 protected:
  std::map<std::string, std::string> headerEnv(int ports) {
    // Stored for the address checks in the tests. Both ends of the range count: with 2 ports from
    // 20000, the maximum is 20001.
    portMin = FreePortRange(ports);
    return {{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)}, {"VELMO_PORT_MAX", std::to_string(portMin + ports - 1)},
            {"VELMO_CORS", "0"}};
  }
  static Response as(int port, const std::string& uid, const std::string& target = "/velmo-api/v1/echo",
                     std::map<std::string, std::string> headers = {}) {
    // An empty uid sends no header at all, which is how a test asks as an unidentified client.
    if (!uid.empty()) headers["X-PLX-UID"] = uid;
    return Get(port, target, headers);
  }
  TempDir data;
  int portMin = 0;
};

TEST_F(Managed, SingleModeStartsTheLocalBackendOnFirstRequest) {
  GatewayProcess gw({{"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_NE(gw.Log().find("身份模式: single(自托管单进程,数据 " + data.path.string() + ")"), std::string::npos);

  json::object before = ParseObject(Get(gw.port(), "/velmo-api/whoami").body);
  EXPECT_EQ(before["uid"].as_string(), "local");
  EXPECT_EQ(before["name"].as_string(), "本地用户");
  EXPECT_EQ(before["addr"].as_string(), "");

  Response res = Get(gw.port(), "/velmo-api/v1/echo?x=1", {{"Authorization", "Bearer client"}});
  ASSERT_EQ(res.status, 200) << res.body << gw.Log();
  json::object e = ParseObject(res.body);
  fs::path dataDir = data.path / "users" / "local" / "server-data";
  EXPECT_EQ(e["authorization"].as_string(), "token");  // the client's own replaced by the backend's
  EXPECT_EQ(e["target"].as_string(), "/v1/echo?x=1");
  EXPECT_TRUE(fs::exists(dataDir / "server.log"));
  EXPECT_FALSE(fs::exists(data.path / "users" / "local" / "plx-home"));

  const BackendPids backend = BackendOfEcho(e);
  ASSERT_GT(backend.host, 0) << res.body;
  json::object after = ParseObject(Get(gw.port(), "/velmo-api/whoami").body);
  std::string addr(after["addr"].as_string());
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_EQ(ProcCmdline(backend.host), ZbCommandLine(ZB_BIN_PATH, addr, dataDir.string()));
  // The gateway's own child: the backend, or the box that runs it.
  EXPECT_EQ(ParentOf(backend.status), gw.pid());
  EXPECT_TRUE(EndsWith(ProcCmdline(backend.status), ZbCommandLine(ZB_BIN_PATH, addr, dataDir.string())));
  EXPECT_EQ(ParseObject(Get(gw.port(), "/velmo-api/healthz/ready").body)["ok"].as_bool(), true);

  // SIGTERM stops the backend before the gateway exits 0.
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
  EXPECT_TRUE(goneWithin(backend.host, 2));
  EXPECT_TRUE(goneWithin(backend.status, 2));
}

// The local user's pages answer only to this machine's own names, and give
// no other site's page CORS; the gateway's cookies stay with the gateway.
TEST_F(Managed, SingleModeAnswersOnlyItsOwnHostsWithoutBlanketCors) {
  GatewayProcess gw({{"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()}, {"VELMO_CORS", "true"},
                     {"VELMO_ALLOWED_HOSTS", "velmo.test"}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_NE(gw.Log().find("single 托管模式不开放通配 CORS,已忽略 VELMO_CORS;跨域请用 VELMO_CORS_ORIGINS 列出允许的来源"),
            std::string::npos)
      << gw.Log();
  const std::string port = std::to_string(gw.port());

  // A rebinding page: its own domain in Host. Nothing answers, nothing starts.
  for (const char* target : {"/velmo-api/v1/echo", "/velmo-api/whoami", "/velmo-api/healthz", "/index.html"}) {
    Response res = Get(gw.port(), target, {{"Host", "rebind.example:" + port}, {"Origin", "http://rebind.example"}});
    EXPECT_EQ(res.status, 421) << target;
    EXPECT_EQ(res.body, "421 Misdirected Request\n") << target;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(fs::exists(data.path / "users")) << "a refused request started a backend";

  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "LocalHost", "[::1]:" + port, "velmo.test"})
    EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz", {{"Host", host}}).status, 200) << host;

  Response res = Get(gw.port(), "/velmo-api/v1/echo",
                     {{"Origin", "http://elsewhere.example"},
                      {"Cookie", "velmo_session=0123abcd; theme=dark; velmo_sso_state=ff; lang=en"}});
  ASSERT_EQ(res.status, 200) << res.body << gw.Log() << "backend's log:\n"
                             << [&] {
                                  std::ifstream in(data.path / "users/local/server-data/server.log");
                                  return std::string(std::istreambuf_iterator<char>(in), {});
                                }();
  EXPECT_FALSE(res.has("access-control-allow-origin"));
  json::object e = ParseObject(res.body);
  EXPECT_EQ(json::serialize(e["headers"].as_object()["Cookie"]), R"(["theme=dark; lang=en"])");
  res = Get(gw.port(), "/velmo-api/v1/echo", {{"Cookie", "velmo_session=0123abcd"}});
  EXPECT_FALSE(ParseObject(res.body)["headers"].as_object().contains("Cookie")) << res.body;
  // Without blanket CORS a preflight is the backend's to answer.
  EXPECT_EQ(ParseObject(Get(gw.port(), "/velmo-api/v1/echo", {{"Origin", "http://elsewhere.example"}}, "OPTIONS").body)
                ["method"]
                    .as_string(),
            "OPTIONS");

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
}

TEST_F(Managed, HeaderModeGivesEachUserTheirOwnBackend) {
  auto env = headerEnv(2);
  env["VELMO_MAX_USERS"] = "2";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_NE(gw.Log().find("身份模式: header(uid 头 X-PLX-UID;仅接受可信上级反代的流量;未设 VELMO_PROXY_SECRET,"
                          "本机任何进程都能自称任意 uid)"),
            std::string::npos);

  EXPECT_EQ(as(gw.port(), "").status, 401);
  json::object alice = ParseObject(as(gw.port(), "alice").body);
  json::object bob = ParseObject(as(gw.port(), "bob smith").body);
  const int a = BackendOfEcho(alice).host, b = BackendOfEcho(bob).host;
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(alice["dataDir"].as_string(), (data.path / "users" / "alice" / "server-data").string());
  EXPECT_TRUE(fs::exists(data.path / "users" / "alice" / "plx-home"));
  EXPECT_EQ(ParseObject(as(gw.port(), "alice", "/velmo-api/whoami").body)["addr"].as_string(),
            "127.0.0.1:" + std::to_string(portMin));
  EXPECT_EQ(ParseObject(as(gw.port(), "bob smith", "/velmo-api/whoami").body)["addr"].as_string(),
            "127.0.0.1:" + std::to_string(portMin + 1));
  EXPECT_EQ(BackendOfEcho(ParseObject(as(gw.port(), "alice").body)).host, a);  // same backend

  Response third = as(gw.port(), "carol");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "托管用户进程已达上限(2)\n");

  // The gateway killed outright: the watchdogs end every backend.
  gw.Signal(SIGKILL);
  gw.WaitExit(5);
  EXPECT_TRUE(goneWithin(a, 3));
  EXPECT_TRUE(goneWithin(b, 3));
}

// VELMO_ACCESS_LOG=json: one JSON record per request on standard error, no
// time prefix, beside the usual lines. The client is the peer, whatever
// forwarding field the request carries.
TEST_F(Managed, JsonAccessLogRecordsTheUserAndTheBackendsTime) {
  auto env = headerEnv(1);
  env["VELMO_ACCESS_LOG"] = "json";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  Response echo = Get(gw.port(), "/velmo-api/v1/echo?secret=1", {{"X-PLX-UID", "alice"}, {"X-Forwarded-For", "203.0.113.9"}},
                      "POST", "twelve bytes");
  ASSERT_EQ(echo.status, 200) << echo.body;
  EXPECT_EQ(as(gw.port(), "").status, 401);
  ASSERT_TRUE(gw.WaitForLog(R"("status":401)", 5)) << gw.Log();

  std::vector<json::object> records;
  std::istringstream log(gw.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("{")) {
      records.push_back(ParseObject(line));
      EXPECT_FALSE(records.back().empty()) << line;
    } else {
      EXPECT_EQ(line.find(R"("status")"), std::string::npos) << "a record with a prefix: " << line;
    }
  }
  ASSERT_EQ(records.size(), 2u) << gw.Log();
  const json::object& fwd = records[0];
  EXPECT_EQ(fwd.at("method"), "POST");
  EXPECT_EQ(fwd.at("path"), "/velmo-api/v1/echo");
  EXPECT_EQ(fwd.at("status"), 200);
  EXPECT_EQ(fwd.at("bytes_in"), 12);
  EXPECT_EQ(fwd.at("bytes_out"), static_cast<std::int64_t>(echo.body.size()));
  EXPECT_EQ(fwd.at("uid"), "alice");
  ASSERT_TRUE(fwd.at("upstream_us").is_int64()) << json::serialize(fwd);
  EXPECT_LE(fwd.at("upstream_us").as_int64(), fwd.at("duration_us").as_int64());
  EXPECT_EQ(fwd.at("client").as_string().starts_with("127.0.0.1:"), true) << json::serialize(fwd);
  EXPECT_TRUE(fwd.at("time").as_string().ends_with("Z"));
  EXPECT_EQ(fwd.at("time").as_string().size(), std::string("2027-01-03T16:37:37.039289Z").size());
  const json::object& refused = records[1];
  EXPECT_EQ(refused.at("status"), 401);
  EXPECT_EQ(refused.at("uid"), nullptr);
  EXPECT_EQ(refused.at("upstream_us"), nullptr);
}

// A data root in which nothing can be made: the start-up line names the
// cause, the gateway serves all the same, and a user's first request answers
// with that cause. With a plx home per user (the default) each request tries
// again and so finds a mended root at once; without one, the failed start
// cools down like any other.
TEST_F(Managed, UnwritableDataRootIsToldAtStartUpAndByTheFirstRequest) {
  const std::string cause = "数据目录 " + data.path.string() + " 不可写: Operation not permitted";
  struct Case {
    const char* userHome;
    std::string first, second;  // bodies of the first two answers, both 503
  };
  const Case cases[] = {
      {"1", cause, cause},
      {"0", "zb server 启动失败: " + cause, "zb server 启动冷却中(近期连续启动失败)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("VELMO_USER_HOME=") + c.userHome);
    std::optional<ImmutableDir> locked;
    locked.emplace(data.path.string());
    if (!locked->ok()) GTEST_SKIP() << "no immutable flag here (not root, or not on this file system)";
    auto env = headerEnv(1);
    env["VELMO_USER_HOME"] = c.userHome;
    GatewayProcess gw(env);
    ASSERT_TRUE(gw.Start()) << gw.Log();
    const std::string log = gw.Log();
    EXPECT_NE(log.find(cause + ";在它可写之前,用户的 zb server 都无法启动(网关照常启动)"), std::string::npos) << log;

    Response first = as(gw.port(), "alice");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, c.first + "\n");
    Response second = as(gw.port(), "alice");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, c.second + "\n");
    EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz").status, 200);

    locked.reset();
    if (std::string(c.userHome) == "1") {
      Response mended = as(gw.port(), "alice");
      EXPECT_EQ(mended.status, 200) << mended.body;
    }
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
    fs::remove_all(data.path / "users");
  }
}

TEST_F(Managed, PortPoolExhaustedAndFailedStarts) {
  // One port for two users, which the last part of the test relies on.
  auto env = headerEnv(1);
  env["ZB_EXIT_AT_ONCE"] = "1";  // inherited by the backends
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  Response failed = as(gw.port(), "alice");
  EXPECT_EQ(failed.status, 503);
  // Only the start is compared, as the path of the log file follows it.
  EXPECT_EQ(failed.body.rfind("zb server 启动失败: zb server 进程已退出(详见 ", 0), 0u) << failed.body;
  EXPECT_NE(failed.body.find("server.log"), std::string::npos);

  // A second request straight after the failure gets the cool-down message, not another start
  // attempt.
  Response cooling = as(gw.port(), "alice");
  EXPECT_EQ(cooling.status, 503);
  EXPECT_EQ(cooling.body, "zb server 启动冷却中(近期连续启动失败)\n");

  // Alice's backend has exited, yet her entry still holds the only port, so bob gets 429. With one
  // port the range in the message has the same number twice.
  Response pool = as(gw.port(), "bob");
  EXPECT_EQ(pool.status, 429);
  EXPECT_EQ(pool.body, "端口池耗尽(" + std::to_string(portMin) + "-" + std::to_string(portMin) + ")\n");
}

TEST_F(Managed, ReadinessReportsAMissingProgram) {
  auto env = headerEnv(1);
  env["VELMO_BIN"] = "/nonexistent/zb";
  // The lookup also tries a zb beside the gateway's own program and in
  // HOME/bin: run a copy from a directory without one, with an empty PATH.
  fs::path bin = data.path / "velmo-serve";
  fs::copy_file(VELMO_BIN_PATH, bin);
  env["HOME"] = data.path.string();
  // This directory does not exist, so a search along PATH finds nothing.
  env["PATH"] = (data.path / "nothing").string();
  GatewayProcess gw(env, bin.string());
  // A missing backend program does not keep the gateway from starting. Readiness reports it with
  // 503, while the plain health check still answers 200.
  ASSERT_TRUE(gw.Start()) << gw.Log();
  Response ready = Get(gw.port(), "/velmo-api/healthz/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"ok":false,"reason":"zb binary not found"})");
  EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz").status, 200);
}

}  // namespace
}  // namespace velmo::testing
