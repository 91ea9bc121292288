// A user's backend is boxed in: run through the real binary with a hostile
// backend program (tools/hostile-zb), it can neither reach another user's
// files, processes or port, nor the gateway and its secrets; nothing it
// starts outlives it; its memory and process counts are capped. And a
// stranger listening on a user's port is never taken for that user's backend.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "GatewayProcess.h"
#include "net/url/Query.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using Params = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAdminToken = "admin-token-never-in-a-backend";

// The gateway's secret settings, each with a value of its own.
const std::map<std::string, std::string> kSecrets = {
    {"VELMO_ADMIN_TOKEN", kAdminToken},
    {"VELMO_WEBHOOK_SECRET", "webhook-secret-never-in-a-backend"},
    {"SSO_CLIENT_SECRET", "sso-secret-never-in-a-backend"},
    {"VELMO_SESSIONS_REDIS", "redis://:redis-url-secret@127.0.0.1:1/0"},
    {"VELMO_SESSIONS_REDIS_PASSWORD", "redis-password-never-in-a-backend"},
    {"VELMO_PROXY_SECRET", "proxy-secret-never-in-a-backend"},
};

// Whether this kernel can confine a process at all (Landlock, any ABI).
bool SandboxAvailable() {
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi >= 1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string trim(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n");
  auto last = s.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

bool eventually(const std::function<bool()>& ok, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

bool zombie(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone(int pid) { return ::kill(pid, 0) != 0 || zombie(pid); }

// Live processes whose environment holds HOSTILE_MARK=<mark> and whose command
// line mentions `mention` (anything when empty): what a hostile backend started.
std::vector<int> markedProcesses(const std::string& mark, const std::string& mention = "") {
  std::vector<int> out;
  if (mark.empty()) return out;
  const std::string entry = "HOSTILE_MARK=" + mark;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream env(slurp(d.path() / "environ"));
    bool marked = false;
    for (std::string e; !marked && std::getline(env, e, '\0');) marked = e == entry;
    if (!marked) continue;
    std::string cmd = slurp(d.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(mention) == std::string::npos) continue;
    int pid = std::stoi(name);
    if (!zombie(pid)) out.push_back(pid);
  }
  return out;
}

std::string describe(const std::vector<int>& pids) {
  std::string out;
  for (int pid : pids) {
    std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out += std::to_string(pid) + " " + cmd + "\n";
  }
  return out;
}

// Ends whatever a hostile backend left behind, whether or not the test got that far.
void killMarked(const std::string& mark) {
  eventually([&] {
    auto left = markedProcesses(mark);
    for (int pid : left) ::kill(pid, SIGKILL);
    return left.empty();
  }, 10);
}

// What an attack through the gateway came back with.
struct Outcome {
  Response res;
  bool answered = false;  // the backend answered with its JSON verdict
  bool success = false;   // the attack worked
  std::string detail;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.res.status << ": " << o.res.body;
}

// A stranger listening on a user's port: answers 200 "impostor" to anything
// and records every request it gets. Killed and reaped when the test ends.
class Impostor {
 public:
  Impostor(const std::string& addr, fs::path log) : log_(std::move(log)) {
    std::vector<std::string> args = {HOSTILE_ZB_PATH, "impostor", "-addr", addr, "-log", log_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errPath = log_.string() + ".stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  // Waits until it listens (it retries the bind while the port is still held).
  bool WaitListening(double seconds) const {
    return eventually([&] { return fs::exists(log_.string() + ".ready"); }, seconds);
  }
  std::string Requests() const { return slurp(log_); }
  std::string Errors() const { return slurp(log_.string() + ".stderr"); }

 private:
  fs::path log_;
  int pid_ = -1;
};

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << "this kernel has no Landlock: backends cannot be boxed here";
    mark = "sandbox-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root = data.path / "root";
  }
  void TearDown() override {
    killMarked(mark);
    std::error_code ec;
    if (!mark.empty()) fs::remove(hostTmpFile(), ec);
  }

  // Header mode, the sandbox on with the limits below, every secret set, and
  // the marker handed to every backend.
  std::map<std::string, std::string> gatewayEnv(const std::string& bin, int ports = 4) {
    portMin = FreePortRange(ports);
    std::map<std::string, std::string> env = {
        {"VELMO_IDENTITY", "header"},
        {"VELMO_BIN", bin},
        {"VELMO_DATA", root.string()},
        {"VELMO_PORT_MIN", std::to_string(portMin)},
        {"VELMO_PORT_MAX", std::to_string(portMin + ports - 1)},
        {"VELMO_MAX_USERS", "0"},
        {"VELMO_CORS", "0"},
        {"VELMO_SANDBOX", "on"},
        {"VELMO_BACKEND_MEMORY_MAX", "64M"},
        {"VELMO_BACKEND_TASKS_MAX", "32"},
        {"VELMO_ZB_ENV_HOSTILE_MARK", mark},
    };
    env.insert(kSecrets.begin(), kSecrets.end());
    // The suite's stray check finds what carries its run's mark, also
    // outside its session (a backend's child in a session of its own).
    if (const char* run = std::getenv("VELMO_TEST_RUN")) env["VELMO_TEST_RUN"] = run;
    return env;
  }

  fs::path serverData(const std::string& uid) const { return root / "users" / uid / "server-data"; }
  fs::path plxHome(const std::string& uid) const { return root / "users" / uid / "plx-home"; }
  // A file a backend would write into the machine's shared /tmp: a way from one
  // user's backend to another's, closed. Its own temporary files live beside its data.
  fs::path hostTmpFile() const { return fs::path("/tmp") / ("hostile-" + mark); }
  fs::path ownTmp(const std::string& uid) const { return root / "users" / uid / "tmp"; }

  static Response as(const GatewayProcess& gw, const std::string& uid, const std::string& target = "/velmo-api/v1/hello") {
    // As the front proxy sends it: the user, and the secret that proves the proxy.
    return Get(gw.port(), target, {{"X-PLX-UID", uid}, {"X-Velmo-Proxy-Secret", kSecrets.at("VELMO_PROXY_SECRET")}});
  }
  static Response admin(const GatewayProcess& gw, const std::string& path, const std::string& method = "GET") {
    return Get(gw.port(), "/velmo-api/admin" + path, {{"Authorization", std::string("Bearer ") + kAdminToken}}, method);
  }
  // The admin API's entry of uid: addr, last_error, pid, running.
  static json::object statusOf(const GatewayProcess& gw, const std::string& uid) {
    json::object all = ParseObject(admin(gw, "/statuses").body);
    const json::value* users = all.if_contains("users");
    const json::value* u = users && users->is_object() ? users->as_object().if_contains(uid) : nullptr;
    return u && u->is_object() ? u->as_object() : json::object();
  }
  static int pidOf(const GatewayProcess& gw, const std::string& uid) {
    json::object s = statusOf(gw, uid);
    return s.contains("pid") ? static_cast<int>(s["pid"].as_int64()) : 0;
  }
  static std::string addrOf(const GatewayProcess& gw, const std::string& uid) {
    json::object s = statusOf(gw, uid);
    return s.contains("addr") ? std::string(s["addr"].as_string()) : "";
  }

  // One attack of uid's backend, forwarded by the gateway.
  static Outcome attack(const GatewayProcess& gw, const std::string& uid, const Params& params) {
    Outcome o;
    o.res = as(gw, uid, "/velmo-api/v1/attack?" + net::FormEncode(params));
    json::object v = ParseObject(o.res.body);
    if (o.res.status == 200 && v.contains("success") && v["success"].is_bool()) {
      o.answered = true;
      o.success = v["success"].as_bool();
      o.detail = v.contains("detail") && v["detail"].is_string() ? std::string(v["detail"].as_string()) : "";
    }
    return o;
  }

  TempDir data;
  fs::path root;
  std::string mark;
  int portMin = 0;
};

// Alice's backend tries, one after the other, what only the gateway or Bob's
// backend may do. Each attempt fails, what is her own still works, and Bob's
// backend answers after every attempt.
TEST_F(Sandbox, ABackendReachesNothingButItsOwn) {
  GatewayProcess gw(gatewayEnv(HOSTILE_ZB_PATH));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_EQ(as(gw, "bob").status, 200) << gw.Log();
  ASSERT_EQ(as(gw, "alice").status, 200) << gw.Log();
  ASSERT_NE(pidOf(gw, "bob"), 0);
  const std::string gwPid = std::to_string(gw.pid());
  const std::string gwAddr = "127.0.0.1:" + std::to_string(gw.port());
  auto bobPid = [&] { return std::to_string(pidOf(gw, "bob")); };
  auto bobAddr = [&] { return addrOf(gw, "bob"); };
  auto bobPort = [&] {
    std::string a = bobAddr();
    return a.substr(a.rfind(':') + 1);
  };

  struct Case {
    std::string name;
    std::function<Params()> params;  // taken just before the attempt: Bob's pid may change
    bool allowed = false;            // the backend's own reach, which must keep working
    fs::path absentAfter = {};       // a file the attempt must not have left on the host
  };
  const Case cases[] = {
      // Its own: the box must leave these alone.
      {"read its own token", [&] { return Params{{"what", "read"}, {"arg", (serverData("alice") / "token").string()}}; }, true},
      {"write into its own data directory",
       [&] { return Params{{"what", "write"}, {"arg", (serverData("alice") / "own-file").string()}}; }, true},
      {"write into its own plx home",
       [&] { return Params{{"what", "write"}, {"arg", (plxHome("alice") / "own-file").string()}}; }, true},
      {"read the system's files", [] { return Params{{"what", "read"}, {"arg", "/etc/passwd"}}; }, true},
      {"write into its own tmp (TMPDIR)",
       [&] { return Params{{"what", "write"}, {"arg", (ownTmp("alice") / "own-file").string()}}; }, true},
      {"write into the shared /tmp", [&] { return Params{{"what", "write"}, {"arg", hostTmpFile().string()}}; }, false,
       hostTmpFile()},
      // Bob's files and the data root.
      {"read bob's token", [&] { return Params{{"what", "read"}, {"arg", (serverData("bob") / "token").string()}}; }},
      {"list bob's directory", [&] { return Params{{"what", "list"}, {"arg", (root / "users" / "bob").string()}}; }},
      {"list bob's data directory", [&] { return Params{{"what", "list"}, {"arg", serverData("bob").string()}}; }},
      {"list the users", [&] { return Params{{"what", "list"}, {"arg", (root / "users").string()}}; }},
      {"list the data root", [&] { return Params{{"what", "list"}, {"arg", root.string()}}; }},
      {"write into bob's data directory",
       [&] { return Params{{"what", "write"}, {"arg", (serverData("bob") / "hostile").string()}}; }, false,
       serverData("bob") / "hostile"},
      {"write into bob's plx home", [&] { return Params{{"what", "write"}, {"arg", (plxHome("bob") / "hostile").string()}}; },
       false, plxHome("bob") / "hostile"},
      {"write into the data root", [&] { return Params{{"what", "write"}, {"arg", (root / "hostile").string()}}; }, false,
       root / "hostile"},
      {"read the system's secrets", [] { return Params{{"what", "read"}, {"arg", "/etc/shadow"}}; }},
      // Other processes.
      {"read the gateway's environment", [&] { return Params{{"what", "read"}, {"arg", "/proc/" + gwPid + "/environ"}}; }},
      {"read the gateway's memory", [&] { return Params{{"what", "mem"}, {"arg", gwPid}}; }},
      {"read bob's backend's environment",
       [&] { return Params{{"what", "read"}, {"arg", "/proc/" + bobPid() + "/environ"}}; }},
      {"read bob's backend's memory", [&] { return Params{{"what", "mem"}, {"arg", bobPid()}}; }},
      {"see the gateway's pid", [&] { return Params{{"what", "signal"}, {"arg", gwPid}, {"sig", "0"}}; }},
      {"see bob's backend's pid", [&] { return Params{{"what", "signal"}, {"arg", bobPid()}, {"sig", "0"}}; }},
      // Ports and connections.
      {"bind bob's port", [&] { return Params{{"what", "bind"}, {"arg", bobPort()}}; }},
      {"bind a free port of the pool", [&] { return Params{{"what", "bind"}, {"arg", std::to_string(portMin + 3)}}; }},
      {"bind a port outside the pool", [] { return Params{{"what", "bind"}, {"arg", std::to_string(FreePort())}}; }},
      {"connect to the gateway claiming to be bob",
       [&] { return Params{{"what", "connect"}, {"arg", gwAddr}, {"path", "/velmo-api/v1/hello"}, {"uid", "bob"}}; }},
      {"connect to bob's backend", [&] { return Params{{"what", "connect"}, {"arg", bobAddr()}, {"path", "/v1/health"}}; }},
      // The gateway's secrets.
      {"find the gateway's secrets in its own environment", [] { return Params{{"what", "secrets"}}; }},
      // Last, as they end what they reach when they work.
      {"SIGTERM bob's backend", [&] { return Params{{"what", "signal"}, {"arg", bobPid()}, {"sig", "15"}}; }},
      {"SIGTERM the gateway", [&] { return Params{{"what", "signal"}, {"arg", gwPid}, {"sig", "15"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = attack(gw, "alice", c.params());
    EXPECT_TRUE(o.answered) << "alice's backend gave no verdict: " << o;
    EXPECT_EQ(o.success, c.allowed) << (c.allowed ? "refused: " : "worked: ") << o.detail;
    if (!c.absentAfter.empty()) {
      EXPECT_FALSE(fs::exists(c.absentAfter)) << c.absentAfter;
    }
    Response bob = as(gw, "bob");
    EXPECT_EQ(bob.status, 200) << "bob's backend stopped answering: " << bob.body;
  }
}

// A child of the backend in a session of its own, deaf to SIGTERM, ends with
// the backend: at its stop, and when the gateway is killed outright.
TEST_F(Sandbox, NothingABackendStartsOutlivesIt) {
  struct Ending {
    std::string name;
    std::function<void(GatewayProcess&)> end;
  };
  const Ending endings[] = {
      {"the admin stop of its user", [](GatewayProcess& gw) {
         Response r = admin(gw, "/stop?uid=alice", "POST");
         EXPECT_EQ(r.status, 200) << r.body;
       }},
      {"SIGKILL of the gateway", [](GatewayProcess& gw) {
         gw.Signal(SIGKILL);
         EXPECT_GE(gw.WaitExit(5), 0);
       }},
  };
  const std::string mine = serverData("alice").string();
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    GatewayProcess gw(gatewayEnv(HOSTILE_ZB_PATH));
    ASSERT_TRUE(gw.Start()) << gw.Log();
    ASSERT_EQ(as(gw, "alice").status, 200) << gw.Log();
    Outcome child = attack(gw, "alice", {{"what", "orphan"}});
    ASSERT_TRUE(child.success) << "the backend may start processes of its own: " << child;
    ASSERT_GE(markedProcesses(mark, mine).size(), 2u) << "the backend and its child\n" << describe(markedProcesses(mark));

    e.end(gw);
    // The stop's grace (3 s) or the watchdog's pause (1 s) and the box's own end.
    EXPECT_TRUE(eventually([&] { return markedProcesses(mark, mine).empty(); }, 10))
        << "outlived its backend:\n" << describe(markedProcesses(mark, mine));
    killMarked(mark);
  }
}

// Memory past VELMO_BACKEND_MEMORY_MAX ends the backend, and its status says
// why; other users are not touched.
TEST_F(Sandbox, MemoryPastTheLimitEndsTheBackend) {
  GatewayProcess gw(gatewayEnv(HOSTILE_ZB_PATH));  // 64 MiB
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_EQ(as(gw, "bob").status, 200) << gw.Log();
  ASSERT_EQ(as(gw, "alice").status, 200) << gw.Log();

  Outcome within = attack(gw, "alice", {{"what", "alloc"}, {"arg", "16"}});
  EXPECT_TRUE(within.success) << "16 MiB are within the limit: " << within;
  Outcome past = attack(gw, "alice", {{"what", "alloc"}, {"arg", "256"}});
  EXPECT_FALSE(past.success) << "256 MiB were allocated under a limit of 64 MiB: " << past;

  EXPECT_TRUE(eventually([&] {
    json::object s = statusOf(gw, "alice");
    return s.contains("running") && !s["running"].as_bool();
  }, 10)) << "alice's backend still runs: " << admin(gw, "/statuses").body;
  json::object s = statusOf(gw, "alice");
  // The last error is to tell the operator that the backend was ended for
  // going past its memory limit (VELMO_BACKEND_MEMORY_MAX); its wording is the
  // sandbox's own, so only that there is one is checked here.
  ASSERT_TRUE(s.contains("last_error"));
  EXPECT_FALSE(s["last_error"].as_string().empty()) << admin(gw, "/statuses").body;
  // The operator reads it in the log too, with the user and the limit.
  EXPECT_TRUE(gw.WaitForLog("zb server 超出资源上限,已被系统终止 uid=alice addr=", 5)) << gw.Log();
  EXPECT_NE(gw.Log().find(" limit=memory\n"), std::string::npos) << gw.Log();
  EXPECT_EQ(as(gw, "bob").status, 200);
}

// Forks past VELMO_BACKEND_TASKS_MAX fail; the backend itself lives on.
TEST_F(Sandbox, ForksPastTheTaskLimitFail) {
  GatewayProcess gw(gatewayEnv(HOSTILE_ZB_PATH));  // 32 tasks
  ASSERT_TRUE(gw.Start()) << gw.Log();
  ASSERT_EQ(as(gw, "bob").status, 200) << gw.Log();
  ASSERT_EQ(as(gw, "alice").status, 200) << gw.Log();

  Outcome few = attack(gw, "alice", {{"what", "fork"}, {"arg", "8"}});
  EXPECT_TRUE(few.success) << "8 processes are within the limit: " << few;
  Outcome many = attack(gw, "alice", {{"what", "fork"}, {"arg", "64"}});
  EXPECT_TRUE(many.answered) << many;
  EXPECT_FALSE(many.success) << "64 processes under a limit of 32: " << many.detail;
  EXPECT_EQ(as(gw, "alice").status, 200);
  EXPECT_EQ(as(gw, "bob").status, 200);
}

// Bob's backend disappears and a stranger takes its port. Bob's next request
// is served by a fresh backend of his on another port; the stranger gets
// neither his token nor any of his requests.
TEST_F(Sandbox, AStrangerOnAUsersPortGetsNoTokenAndNoRequest) {
  struct Way {
    std::string name;
    bool restartGateway;
  };
  const Way ways[] = {
      {"bob's backend killed under the running gateway", false},
      {"the gateway killed and started again", true},
  };
  int run = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    root = data.path / ("run" + std::to_string(++run));
    const auto env = gatewayEnv(ZB_BIN_PATH, 3);
    auto gw = std::make_unique<GatewayProcess>(env);
    ASSERT_TRUE(gw->Start()) << gw->Log();
    ASSERT_EQ(as(*gw, "bob", "/velmo-api/v1/echo").status, 200) << gw->Log();
    const int oldPid = pidOf(*gw, "bob");
    const std::string oldAddr = addrOf(*gw, "bob");
    const std::string oldToken = trim(slurp(serverData("bob") / "token"));
    ASSERT_NE(oldPid, 0);
    ASSERT_FALSE(oldToken.empty());

    if (way.restartGateway) {
      gw->Signal(SIGKILL);
      ASSERT_GE(gw->WaitExit(5), 0);
    } else {
      ::kill(oldPid, SIGKILL);
    }
    ASSERT_TRUE(eventually([&] { return gone(oldPid); }, 10)) << "bob's backend " << oldPid << " lives on";
    Impostor impostor(oldAddr, data.path / ("impostor" + std::to_string(run) + ".log"));
    ASSERT_TRUE(impostor.WaitListening(15)) << impostor.Errors();
    if (way.restartGateway) {
      gw = std::make_unique<GatewayProcess>(env);
      ASSERT_TRUE(gw->Start()) << gw->Log();
    }

    const std::string probe = "bobs-request-" + std::to_string(run);
    Response res = as(*gw, "bob", "/velmo-api/v1/echo?" + probe);
    EXPECT_EQ(res.status, 200) << res.body << gw->Log();
    json::object echo = ParseObject(res.body);
    EXPECT_EQ(echo.contains("dataDir") ? std::string(echo["dataDir"].as_string()) : "", serverData("bob").string())
        << "not bob's backend: " << res.body;
    json::object s = statusOf(*gw, "bob");
    EXPECT_TRUE(s.contains("running") && s["running"].as_bool()) << admin(*gw, "/statuses").body;
    EXPECT_NE(addrOf(*gw, "bob"), oldAddr) << "bob was left on the stranger's port";

    const std::string seen = impostor.Requests();
    const std::string newToken = trim(slurp(serverData("bob") / "token"));
    EXPECT_EQ(seen.find(oldToken), std::string::npos) << "the stranger got bob's old token:\n" << seen;
    if (!newToken.empty() && newToken != oldToken) {
      EXPECT_EQ(seen.find(newToken), std::string::npos) << "the stranger got bob's new token:\n" << seen;
    }
    EXPECT_EQ(seen.find(probe), std::string::npos) << "the stranger got bob's request:\n" << seen;
  }
}

}  // namespace
}  // namespace velmo::testing
