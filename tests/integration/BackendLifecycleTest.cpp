// Backend starts and stops through the real binary: one user's slow start
// never holds up another user, nothing outlives a gateway killed during a
// start, and a shutdown stops many backends side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "GatewayProcess.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t lines(const fs::path& p) {
  std::string s = slurp(p);
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Processes whose command line mentions text (zombies excluded).
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> out;
  for (const auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(d.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    std::string cmd = slurp(d.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

bool eventually(const std::function<bool()>& ok, double seconds = 10) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

class BackendLifecycle : public ::testing::Test {
 protected:
  // Header mode whose backend program is `script` (a shell script run with
  // zb's arguments). It lies beside the data root, not in it (no backend sees
  // that), may run zb, and writes what it notes into flags().
  std::map<std::string, std::string> headerEnv(int ports, const std::string& script) {
    fs::path bin = data.path / "zb-wrapper";
    std::ofstream(bin) << "#!/bin/sh\n" << script;
    fs::permissions(bin, fs::perms::owner_all);
    fs::create_directories(flags());
    portMin = FreePortRange(ports);
    return {{"VELMO_IDENTITY", "header"},
            {"VELMO_BIN", bin.string()},
            {"VELMO_DATA", (data.path / "root").string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)},
            {"VELMO_PORT_MAX", std::to_string(portMin + ports - 1)},
            {"VELMO_MAX_USERS", "0"},
            {"VELMO_CORS", "0"},
            {"VELMO_SANDBOX_READ", ZB_BIN_PATH},
            {"VELMO_SANDBOX_WRITE", flags().string()}};
  }
  fs::path flags() const { return data.path / "flags"; }
  fs::path userData(const std::string& uid) const { return data.path / "root" / "users" / uid / "server-data"; }
  static Response as(int port, const std::string& uid, const std::string& target = "/velmo-api/v1/echo") {
    return Get(port, target, {{"X-PLX-UID", uid}});
  }
  TempDir data;
  int portMin = 0;
};

// 32 requests wait for a backend that never becomes healthy. Meanwhile a
// second user's first request is answered as soon as its own backend is
// ready, and a third user's requests (fast path) keep flowing. The waiting
// requests share the one start and its outcome.
TEST_F(BackendLifecycle, NoUserWaitsOnAnothersStart) {
  const std::string starts = (flags() / "starts").string();
  auto env = headerEnv(4, "case \"$5\" in */users/stuck/*) echo x >> '" + starts +
                              "'; export ZB_NEVER_HEALTHY=1;; esac\nexec '" ZB_BIN_PATH "' \"$@\"\n");
  env["VELMO_READY_TIMEOUT"] = "10s";  // ample for the others to be served meanwhile, even in slow builds
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_EQ(as(gw.port(), "carol").status, 200) << gw.Log();

  constexpr int kWaiting = 32;
  std::atomic<int> answered{0};
  std::vector<Response> stuck(kWaiting);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      stuck[i] = as(gw.port(), "stuck");
      ++answered;
    });
  }
  ASSERT_TRUE(eventually([&] { return lines(starts) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let all 32 arrive and wait

  Response bob = as(gw.port(), "bob");
  EXPECT_EQ(bob.status, 200) << bob.body;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(as(gw.port(), "carol").status, 200);
  EXPECT_EQ(as(gw.port(), "carol", "/velmo-api/whoami").status, 200);
  EXPECT_EQ(answered.load(), 0) << "the stuck user's start ended before the others were served";

  for (auto& t : waiting) t.join();
  for (const auto& r : stuck) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body.rfind("zb server 启动失败: 等待 zb server 就绪超时(详见 ", 0), 0u) << r.body;
  }
  EXPECT_EQ(lines(starts), 1u) << "every waiting request made its own attempt";
  // The failed start set off the cool-down for the next one.
  EXPECT_EQ(as(gw.port(), "stuck").body, "zb server 启动冷却中(近期连续启动失败)\n");
}

// A gateway killed outright while a backend is still starting leaves nothing:
// the watchdog guards the backend from its spawn on.
TEST_F(BackendLifecycle, SigkillDuringAStartLeavesNothing) {
  auto env = headerEnv(1, "exec '" ZB_BIN_PATH "' \"$@\"\n");
  env["ZB_NEVER_HEALTHY"] = "1";
  env["VELMO_READY_TIMEOUT"] = "60s";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  std::thread request([&] { (void)as(gw.port(), "alice"); });
  const std::string dir = userData("alice").string();
  ASSERT_TRUE(eventually([&] { return fs::exists(userData("alice") / "token"); })) << gw.Log();
  ASSERT_FALSE(processesMentioning(dir).empty());

  gw.Signal(SIGKILL);
  gw.WaitExit(5);
  request.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(processesMentioning(dir).empty()) << "a half-started backend outlived the gateway";
}

// The watchdog's shell cannot run (in a mount namespace of the gateway's own,
// a file without execute rights lies over /bin/sh): the backend, already
// spawned, must not run unguarded. The start fails with that cause, nothing of
// it is left running, and the gateway serves on.
TEST_F(BackendLifecycle, AStartWhoseWatchdogCannotBeArmedFailsCleanly) {
  if (std::system("unshare --mount true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
  const fs::path noShell = data.path / "no-shell";
  std::ofstream(noShell) << "not a program\n";
  fs::permissions(noShell, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path launcher = data.path / "launch";
  std::ofstream(launcher) << "#!/bin/bash\n"
                          << "exec unshare --mount --propagation private /bin/bash -c "
                             "'mount --bind \"$0\" /bin/sh && exec \"$1\"' '"
                          << noShell.string() << "' '" VELMO_BIN_PATH "'\n";
  fs::permissions(launcher, fs::perms::owner_all);
  portMin = FreePortRange(1);
  GatewayProcess gw({{"VELMO_IDENTITY", "header"},
                     {"VELMO_BIN", ZB_BIN_PATH},
                     {"VELMO_DATA", (data.path / "root").string()},
                     {"VELMO_PORT_MIN", std::to_string(portMin)},
                     {"VELMO_PORT_MAX", std::to_string(portMin)},
                     {"VELMO_SANDBOX", "off"}},
                    launcher.string());
  ASSERT_TRUE(gw.Start()) << gw.Log();

  Response res = as(gw.port(), "alice");
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_NE(res.body.find("无法启动看护进程"), std::string::npos) << res.body;
  EXPECT_NE(gw.Log().find("无法启动看护进程"), std::string::npos) << gw.Log();
  const std::string dir = userData("alice").string();
  EXPECT_TRUE(eventually([&] { return processesMentioning(dir).empty(); })) << "a backend runs without its watchdog";

  EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz").status, 200);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
}

// SIGTERM with 20 running backends, each taking a second to shut down: they
// are stopped side by side, every one gets its SIGTERM, and the gateway exits
// in about one backend's stop time, not twenty.
TEST_F(BackendLifecycle, SigtermStopsManyBackendsSideBySide) {
  constexpr int kUsers = 20;
  // The shell leads the group: it notes its SIGTERM and lingers a second.
  auto env = headerEnv(kUsers, "trap 'echo TERM >> \"$5/term\"; sleep 1; exit 0' TERM\n'" ZB_BIN_PATH
                               "' \"$@\" &\nwait\nwait\n");
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < kUsers; ++i) {
    starters.emplace_back([&, i] { ok += as(gw.port(), "u" + std::to_string(i)).status == 200; });
  }
  for (auto& t : starters) t.join();
  ASSERT_EQ(ok.load(), kUsers) << gw.Log();

  gw.Signal(SIGTERM);
  // One after the other, the stops alone would take 20 s.
  EXPECT_EQ(gw.WaitExit(10), 0) << "backends were stopped one after another\n" << gw.Log();
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(slurp(userData("u" + std::to_string(i)) / "term"), "TERM\n") << "u" << i;
  }
  EXPECT_TRUE(eventually([&] { return processesMentioning((data.path / "root").string()).empty(); }));
}

// Requests that arrive while the gateway drains are not given new backends
// (they would outlive it): 503 with a clear text.
TEST_F(BackendLifecycle, NoStartsWhileShuttingDown) {
  // A backend that takes its time to stop keeps the drain open.
  auto env = headerEnv(2, "trap 'sleep 2; exit 0' TERM\n'" ZB_BIN_PATH "' \"$@\" &\nwait\nwait\n");
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_EQ(as(gw.port(), "alice").status, 200) << gw.Log();
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitForLog("收到退出信号", 5)) << gw.Log();
  Response late = as(gw.port(), "bob");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, "网关正在关闭,不再启动 zb server\n");
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
  EXPECT_FALSE(fs::exists(userData("bob") / "token"));
}

}  // namespace
}  // namespace velmo::testing
