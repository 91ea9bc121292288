// A failed backend start through the real binary: the cool-down that follows
// it, its end, and the take-over of a backend that the failed start left
// running on the user's port.
//
// VELMO_BIN points at a small launcher script written by each test, so that a
// start can fail on purpose and the runs can be counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "GatewayProcess.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kCoolingDown = "zb server 启动冷却中(近期连续启动失败)\n";
const std::string kUidHeader = "X-Test-User";
const std::string kUid = "alice";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n");
  auto last = s.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

int parentOf(int pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Whether our child has ended, leaving it to be reaped by its owner.
bool exited(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}


// The backend a failed start leaves behind. It runs in a session of its own
// and, once its launcher is gone, is a child of this test process (a
// subreaper), so it can be reaped; killed at the end whatever happened.
class LeftBehind {
 public:
  explicit LeftBehind(fs::path pidFile) : pidFile_(std::move(pidFile)) {}
  ~LeftBehind() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      for (int i = 0; i < 250 && !Gone(); ++i) std::this_thread::sleep_for(20ms);
    }
  }
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;

  // Its pid, once the launcher has written it.
  int pid() {
    if (pid_ <= 0) pid_ = std::atoi(readFile(pidFile_).c_str());
    return pid_;
  }
  // Reaps it when it has ended; true once it is gone.
  bool Gone() {
    if (reaped_ || pid() <= 0) return reaped_;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD && ::kill(pid_, 0) != 0)) reaped_ = true;
    return reaped_;
  }

 private:
  fs::path pidFile_;
  int pid_ = 0;
  bool reaped_ = false;
};

class TakeoverCooldown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the launcher become our children instead of init's.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    portMin = FreePortRange(2);
    ASSERT_NE(portMin, 0);
  }
  void TearDown() override {
    // Reap whatever else became ours (a watchdog of a gateway killed early).
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r < 0) break;  // no children left
      if (r == 0) std::this_thread::sleep_for(20ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Writes the launcher: `body` runs after the run has been counted, with
  // $zb, $runs, $pidfile and $out set.
  std::map<std::string, std::string> gatewayEnv(const std::string& body) {
    fs::path script = dir / "launcher.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << "zb='" << ZB_BIN_PATH << "'\n"
          << "runs='" << (dir / "runs").string() << "'\n"
          << "pidfile='" << (dir / "left-behind.pid").string() << "'\n"
          << "out='" << (dir / "left-behind.log").string() << "'\n"
          << "echo \"$$\" >> \"$runs\"\n"
          << body;
    }
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return {{"VELMO_IDENTITY", "header"},
            {"VELMO_UID_HEADER", kUidHeader},
            {"VELMO_BIN", script.string()},
            {"VELMO_DATA", (dir / "data").string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)},
            {"VELMO_PORT_MAX", std::to_string(portMin + 1)},
            {"VELMO_CORS", "0"}};
  }

  int launcherRuns() const {
    std::istringstream in(readFile(dir / "runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  fs::path dataDir() const { return dir / "data" / "users" / kUid / "server-data"; }
  std::string startFailure() const {
    return "zb server 启动失败: zb server 进程已退出(详见 " + (dataDir() / "server.log").string() + ")\n";
  }
  static Response ask(int port, const std::string& target = "/velmo-api/v1/echo") {
    return Get(port, target, {{kUidHeader, kUid}});
  }

  // Asks again every 200 ms until the answer is no longer the cool-down one,
  // for at most 20 s after the failed start; every answer before must be the
  // cool-down one. Returns that answer; `waited` is the time since `failedAt`.
  Response afterCooldown(int port, Clock::time_point failedAt, double& waited) {
    Response res;
    do {
      std::this_thread::sleep_for(200ms);
      waited = std::chrono::duration<double>(Clock::now() - failedAt).count();
      res = ask(port);
      if (res.status != 503 || res.body != kCoolingDown) return res;
    } while (Clock::now() < failedAt + 20s);
    ADD_FAILURE() << "still cooling down after 20 s";
    return res;
  }

  TempDir tmp;  // removed after TearDown has reaped what ran in it
  const fs::path& dir = tmp.path;
  int portMin = 0;
};

TEST_F(TakeoverCooldown, FailedStartRefusesRestartsUntilTheCooldownHasPassed) {
  GatewayProcess gw(gatewayEnv(
      "if [ \"$(wc -l < \"$runs\")\" -eq 1 ]; then echo 'launcher: failing on purpose' >&2; exit 1; fi\n"
      "exec \"$zb\" \"$@\"\n"));
  ASSERT_TRUE(gw.Start()) << gw.Log();

  Response failed = ask(gw.port());
  auto failedAt = Clock::now();
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, startFailure());
  EXPECT_NE(readFile(dataDir() / "server.log").find("launcher: failing on purpose"), std::string::npos);

  Response cooling = ask(gw.port());
  EXPECT_EQ(cooling.status, 503);
  EXPECT_EQ(cooling.body, kCoolingDown);
  EXPECT_EQ(cooling.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(launcherRuns(), 1) << "no start is tried while cooling down";

  double waited = 0;
  Response res = afterCooldown(gw.port(), failedAt, waited);
  ASSERT_EQ(res.status, 200) << res.body << gw.Log();
  EXPECT_GE(waited, 8.0) << "the default cool-down is 10 s";
  EXPECT_EQ(launcherRuns(), 2);
  // Started afresh by the gateway: its own child, on the entry's address.
  int pid = static_cast<int>(ParseObject(res.body)["pid"].as_int64());
  EXPECT_EQ(parentOf(pid), gw.pid());
  std::string addr = "127.0.0.1:" + std::to_string(portMin);
  EXPECT_EQ(ProcCmdline(pid), (std::vector<std::string>{ZB_BIN_PATH, "server", "-addr", addr, "-data",
                                                   dataDir().string()}));
  EXPECT_EQ(ParseObject(res.body)["authorization"].as_string(), "token");

  // Running again, the user is served at once.
  EXPECT_EQ(ParseObject(ask(gw.port()).body)["pid"].as_int64(), pid);

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(20), 0) << gw.Log();
  EXPECT_NE(::kill(pid, 0), 0) << "the backend outlived the gateway";
}

TEST_F(TakeoverCooldown, BackendLeftByAFailedStartIsTakenOverAfterTheCooldown) {
  // The first run leaves a backend behind in a session of its own (out of
  // reach of the signal to the launcher's group) and fails at once. That
  // backend starts only once the launcher has been reaped, so the failed
  // start cannot see it healthy. Later runs would start a backend directly.
  GatewayProcess gw(gatewayEnv(
      "if [ \"$(wc -l < \"$runs\")\" -gt 1 ]; then exec \"$zb\" \"$@\"; fi\n"
      "setsid sh -c '\n"
      "  launcher=$1 pidfile=$2 zb=$3; shift 3\n"
      "  echo $$ > \"$pidfile.tmp\" && mv \"$pidfile.tmp\" \"$pidfile\"\n"
      "  while kill -0 \"$launcher\" 2>/dev/null; do sleep 0.05; done\n"
      "  exec \"$zb\" \"$@\"' left-behind \"$$\" \"$pidfile\" \"$zb\" \"$@\" </dev/null >\"$out\" 2>&1 &\n"
      "while [ ! -s \"$pidfile\" ]; do sleep 0.01; done\n"
      "exit 1\n"));
  LeftBehind left(dir / "left-behind.pid");
  ASSERT_TRUE(gw.Start()) << gw.Log();

  Response failed = ask(gw.port());
  auto failedAt = Clock::now();
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, startFailure());
  ASSERT_GT(left.pid(), 0) << readFile(dir / "left-behind.log");

  // The left-behind backend comes up healthy on the user's port with its token
  // in the user's data directory.
  std::string addr(ParseObject(ask(gw.port(), "/velmo-api/whoami").body)["addr"].as_string());
  ASSERT_EQ(addr, "127.0.0.1:" + std::to_string(portMin));
  std::string token;
  auto healthyBy = Clock::now() + 15s;
  bool healthy = false;
  while (!healthy && Clock::now() < healthyBy && !left.Gone()) {
    token = trim(readFile(dataDir() / "token"));
    healthy = !token.empty() && Get(portMin, "/v1/health", {{"Authorization", "Bearer " + token}}).status == 200;
    if (!healthy) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(healthy) << readFile(dir / "left-behind.log");
  EXPECT_EQ(ProcCmdline(left.pid()), (std::vector<std::string>{ZB_BIN_PATH, "server", "-addr", addr, "-data",
                                                          dataDir().string()}));

  // A healthy backend on the port does not shorten the cool-down.
  Response cooling = ask(gw.port());
  EXPECT_EQ(cooling.status, 503);
  EXPECT_EQ(cooling.body, kCoolingDown);

  double waited = 0;
  Response res = afterCooldown(gw.port(), failedAt, waited);
  ASSERT_EQ(res.status, 200) << res.body << gw.Log();
  EXPECT_GE(waited, 8.0) << "the default cool-down is 10 s";
  json::object echo = ParseObject(res.body);
  EXPECT_EQ(echo["pid"].as_int64(), left.pid()) << "answered by the backend left running";
  EXPECT_EQ(echo["authorization"].as_string(), "token");
  EXPECT_EQ(launcherRuns(), 1) << "taking over starts no program";
  EXPECT_EQ(ParseObject(ask(gw.port()).body)["pid"].as_int64(), left.pid());

  // Shutdown stops the taken-over backend before the gateway exits (after
  // the exit its watchdog would end it too, so the order is what tells).
  // It is reaped here as it ends, which is what the gateway waits for.
  gw.Signal(SIGTERM);
  bool goneFirst = false;
  for (auto until = Clock::now() + 20s; !exited(gw.pid()) && Clock::now() < until;) {
    if (left.Gone()) goneFirst = true;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gw.WaitExit(5), 0) << gw.Log();
  EXPECT_TRUE(goneFirst) << "the gateway exited with the taken-over backend still running";
  for (auto until = Clock::now() + 10s; !left.Gone() && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(left.Gone());
  EXPECT_EQ(launcherRuns(), 1);
}

}  // namespace
}  // namespace velmo::testing
