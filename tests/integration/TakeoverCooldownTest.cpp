// A failed backend start through the real binary: the cool-down that follows
// it, its end, and what becomes of a healthy backend found on the user's port
// once it has passed: taken over when a gateway of ours started it, otherwise
// sent nothing (not even its token) and left alone, the user moved to another
// port.
//
// VELMO_BIN points at a small launcher script written by each test, so that a
// start can fail on purpose and the runs can be counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "BackendPids.h"
#include "GatewayProcess.h"
#include "base/Strings.h"
#include "support/SpawnRecord.h"

extern char** environ;

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kCoolingDown = "zb server 启动冷却中(近期连续启动失败)\n";
const std::string kUidHeader = "X-Test-User";
const std::string kUid = "alice";

// Whether our child has ended, leaving it to be reaped by its owner.
bool exited(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}


// A stand-in backend that the test starts on the user's port and data
// directory, beside the gateway (no child of it, no box of its own): what may
// be found there when a start is next tried. It logs the requests it gets. As
// this process's child it is reaped here; killed at the end whatever happened.
class OnThePort {
 public:
  OnThePort(const std::string& addr, const fs::path& dataDir, const fs::path& log) {
    std::vector<std::string> args = ZbCommandLine(ZB_BIN_PATH, addr, dataDir.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logRequests = "ZB_LOG_REQUESTS=1";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(logRequests.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // out of reach of any signal to this test's group
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~OnThePort() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      for (int i = 0; i < 250 && !Gone(); ++i) std::this_thread::sleep_for(20ms);
    }
  }
  OnThePort(const OnThePort&) = delete;
  OnThePort& operator=(const OnThePort&) = delete;

  int pid() const { return pid_; }
  // Reaps it when it has ended; true once it is gone.
  bool Gone() {
    if (reaped_ || pid_ <= 0) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

class TakeoverCooldown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans (a watchdog of a gateway killed early) become our children instead of init's.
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
  // $zb and $runs set. It lies beside the data root (no backend sees that)
  // and counts its runs in a folder of its own that a backend may write.
  std::map<std::string, std::string> gatewayEnv(const std::string& body) {
    fs::path script = dir / "launcher.sh";
    fs::create_directories(dir / "runs.d");
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << "zb='" << ZB_BIN_PATH << "'\n"
          << "runs='" << (dir / "runs.d" / "runs").string() << "'\n"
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
            {"VELMO_CORS", "0"},
            {"VELMO_SANDBOX_READ", ZB_BIN_PATH},
            {"VELMO_SANDBOX_WRITE", (dir / "runs.d").string()}};
  }

  int launcherRuns() const {
    std::istringstream in(ReadFile(dir / "runs.d" / "runs"));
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
  EXPECT_NE(ReadFile(dataDir() / "server.log").find("launcher: failing on purpose"), std::string::npos);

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
  // Started afresh by the gateway: its own child (or its box's), on the entry's address.
  const BackendPids backend = BackendOfEcho(ParseObject(res.body));
  ASSERT_GT(backend.host, 0) << res.body;
  EXPECT_EQ(ParentOf(backend.status), gw.pid());
  std::string addr = "127.0.0.1:" + std::to_string(portMin);
  EXPECT_EQ(ProcCmdline(backend.host), ZbCommandLine(ZB_BIN_PATH, addr, dataDir().string()));
  EXPECT_EQ(ParseObject(res.body)["authorization"].as_string(), "token");

  // Running again, the user is served at once.
  EXPECT_EQ(BackendOfEcho(ParseObject(ask(gw.port()).body)).host, backend.host);

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(20), 0) << gw.Log();
  EXPECT_NE(::kill(backend.host, 0), 0) << "the backend outlived the gateway";
  EXPECT_NE(::kill(backend.status, 0), 0) << "the backend's box outlived the gateway";
}

// A healthy backend on the user's port while the user cools down after a
// failed start, started there by the test with the user's data directory
// (what a failed start itself might leave is no backend of ours: its box
// ends with it, and the process its spawn record names is gone).
struct FoundOnThePort {
  std::unique_ptr<OnThePort> listener;
  std::string token;
  std::size_t requestsBefore = 0;  // those of the test itself
};

class TakeoverCooldownOnThePort : public TakeoverCooldown {
 protected:
  // The first start fails at once, every later one runs zb.
  std::map<std::string, std::string> failingOnceEnv() {
    return gatewayEnv("if [ \"$(wc -l < \"$runs\")\" -eq 1 ]; then exit 1; fi\nexec \"$zb\" \"$@\"\n");
  }
  fs::path listenerLog() const { return dir / "on-the-port.log"; }
  std::size_t listenerRequests() const { return count(ReadFile(listenerLog()), "zb: GET "); }
  static std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }

  // After the failed start: the backend comes up healthy on the user's port
  // (its spawn recorded as a gateway records its own when `recorded`), and a
  // request in the cool-down is still refused.
  void failThenListen(GatewayProcess& gw, bool recorded, FoundOnThePort& found, Clock::time_point& failedAt) {
    Response failed = ask(gw.port());
    failedAt = Clock::now();
    ASSERT_EQ(failed.status, 503);
    ASSERT_EQ(failed.body, startFailure());
    std::string addr(ParseObject(ask(gw.port(), "/velmo-api/whoami").body)["addr"].as_string());
    ASSERT_EQ(addr, "127.0.0.1:" + std::to_string(portMin));

    found.listener = std::make_unique<OnThePort>(addr, dataDir(), listenerLog());
    ASSERT_GT(found.listener->pid(), 0);
    if (recorded) {
      ASSERT_TRUE(WriteSpawnRecord(dataDir().string(), found.listener->pid()));
    }
    auto healthyBy = Clock::now() + 15s;
    bool healthy = false;
    while (!healthy && Clock::now() < healthyBy && !found.listener->Gone()) {
      found.token = std::string(TrimSpace(ReadFile(dataDir() / "token")));
      healthy = !found.token.empty() &&
                Get(portMin, "/v1/health", {{"Authorization", "Bearer " + found.token}}).status == 200;
      if (!healthy) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(healthy) << ReadFile(listenerLog());
    found.requestsBefore = listenerRequests();

    // A healthy backend on the port does not shorten the cool-down.
    Response cooling = ask(gw.port());
    EXPECT_EQ(cooling.status, 503);
    EXPECT_EQ(cooling.body, kCoolingDown);
    EXPECT_EQ(launcherRuns(), 1);
  }
};

// One that a gateway of ours started (its spawn record names it) is taken
// over once the cool-down has passed, and stopped at shutdown.
TEST_F(TakeoverCooldownOnThePort, BackendOfOursIsTakenOverAfterTheCooldown) {
  GatewayProcess gw(failingOnceEnv());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  FoundOnThePort found;
  Clock::time_point failedAt;
  ASSERT_NO_FATAL_FAILURE(failThenListen(gw, true, found, failedAt));
  OnThePort& left = *found.listener;

  double waited = 0;
  Response res = afterCooldown(gw.port(), failedAt, waited);
  ASSERT_EQ(res.status, 200) << res.body << gw.Log();
  EXPECT_GE(waited, 8.0) << "the default cool-down is 10 s";
  json::object echo = ParseObject(res.body);
  EXPECT_EQ(echo["pid"].as_int64(), left.pid()) << "answered by the backend found on the port";
  EXPECT_EQ(echo["authorization"].as_string(), "token") << "with the token of its own data directory";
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

// Any other listener gets no request and no token, and is left alone: the
// user moves to the pool's next port, where a backend is started afresh.
TEST_F(TakeoverCooldownOnThePort, AListenerNoGatewayOfOursStartedGetsNothingAndTheUserMoves) {
  GatewayProcess gw(failingOnceEnv());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  FoundOnThePort found;
  Clock::time_point failedAt;
  ASSERT_NO_FATAL_FAILURE(failThenListen(gw, false, found, failedAt));
  OnThePort& other = *found.listener;

  double waited = 0;
  Response res = afterCooldown(gw.port(), failedAt, waited);
  ASSERT_EQ(res.status, 200) << res.body << gw.Log();
  EXPECT_GE(waited, 8.0) << "the default cool-down is 10 s";
  const std::string from = "127.0.0.1:" + std::to_string(portMin);
  const std::string to = "127.0.0.1:" + std::to_string(portMin + 1);
  EXPECT_NE(gw.Log().find("端口 " + from + " 上的进程(pid " + std::to_string(other.pid()) +
                          ")不是本网关启动的 zb server:不予接管,不发送令牌"),
            std::string::npos)
      << gw.Log();
  EXPECT_NE(gw.Log().find("用户 " + kUid + " 的 zb server 改用新地址 " + to), std::string::npos) << gw.Log();
  EXPECT_EQ(ParseObject(ask(gw.port(), "/velmo-api/whoami").body)["addr"].as_string(), to);
  const BackendPids backend = BackendOfEcho(ParseObject(res.body));
  ASSERT_GT(backend.host, 0) << res.body;
  EXPECT_NE(backend.host, other.pid());
  EXPECT_EQ(ParentOf(backend.status), gw.pid()) << "started afresh by the gateway";
  EXPECT_EQ(ProcCmdline(backend.host), ZbCommandLine(ZB_BIN_PATH, to, dataDir().string()));
  EXPECT_EQ(launcherRuns(), 2);
  EXPECT_EQ(BackendOfEcho(ParseObject(ask(gw.port()).body)).host, backend.host);

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(20), 0) << gw.Log();
  EXPECT_EQ(listenerRequests(), found.requestsBefore) << ReadFile(listenerLog());
  EXPECT_FALSE(other.Gone()) << "the gateway ended a process it does not own";
  EXPECT_NE(::kill(backend.host, 0), 0) << "the backend outlived the gateway";
}

}  // namespace
}  // namespace velmo::testing
