#include "zbserver/Manager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/PortBlock.h"
#include "TestSupport.h"
#include "support/FakeClock.h"
#include "support/LogLines.h"
#include "support/SpawnRecord.h"
#include "base/Strings.h"
#include "base/Time.h"
#include "net/Asio.h"
#include "net/client/HttpClient.h"
#include "net/http/ErrorResponse.h"
#include "zbserver/ManagerErrors.h"
#include "zbserver/ProcUnix.h"
#include "base/Sanitizers.h"

namespace velmo::zbserver {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using velmo::testing::listenOn;
using velmo::testing::PortBlock;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Ids of the live (not zombie) processes whose command line mentions text.
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(d.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Children of this process, zombies included.
int childCount() {
  int n = 0;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::string stat = readFile(d.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++n;
  }
  return n;
}

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// This process's threads, from /proc.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class ManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mgr_) {
      mgr_->StopAll();
      mgr_->WaitHooks();
    }
    EXPECT_TRUE(eventually([&] { return processesMentioning(dir_.path().string()).empty(); }))
        << "a backend outlived its test";
    EXPECT_TRUE(eventually([] { return childCount() == 0; })) << "a child process was left behind";
  }

  // Real backend program, the test's own pool and data root, the fake clock.
  ManagerConfig config() {
    ManagerConfig cfg;
    cfg.ZbBin = ZB_BIN_PATH;
    cfg.DataRoot = dir_.file("data");
    cfg.PortMin = ports_.port(0);
    cfg.PortMax = ports_.port(ports_.size() - 1);
    cfg.ReadyTimeout = 10s;
    return cfg;
  }

  // A backend program that cannot be started until makeBin() links it to
  // the real one, so that starts fail fast.
  std::string missingBin() const { return dir_.file("zb-link"); }
  void makeBin() { std::filesystem::create_symlink(ZB_BIN_PATH, missingBin()); }

  Manager& make(ManagerConfig cfg, bool record = true, ProcTimings timings = {}) {
    mgr_ = NewManager(std::move(cfg), clock_, timings);
    if (record) {
      mgr_->SetHooks([this](const std::string& uid, const std::string& addr) { note("start " + uid + " " + addr); },
                     [this](const std::string& uid, const std::string& why) { note("stop " + uid + " " + why); },
                     [this](const std::string& uid) { note("crash " + uid); });
    }
    return *mgr_;
  }

  void note(std::string ev) {
    std::lock_guard lock(evMu_);
    events_.push_back(std::move(ev));
  }
  // The hook calls so far, sorted (their order is not defined).
  std::vector<std::string> events() {
    mgr_->WaitHooks();
    std::lock_guard lock(evMu_);
    std::vector<std::string> out = events_;
    std::sort(out.begin(), out.end());
    return out;
  }
  void clearEvents() {
    mgr_->WaitHooks();
    std::lock_guard lock(evMu_);
    events_.clear();
  }

  TempDir dir_;
  PortBlock ports_;
  FakeClock clock_;
  std::mutex evMu_;
  std::vector<std::string> events_;
  std::shared_ptr<Manager> mgr_;
};

using Strings = std::vector<std::string>;

// --- ports ---------------------------------------------------------------

TEST_F(ManagerTest, NewUsersGetConsecutivePortsAndRunningBackends) {
  Manager& m = make(config());
  auto a = m.Get("alice");
  ASSERT_TRUE(a.err.ok()) << a.err.Text();
  auto b = m.Get("bob");
  ASSERT_TRUE(b.err.ok()) << b.err.Text();
  ASSERT_NE(a.proc, b.proc);
  EXPECT_EQ(m.UserAddr("alice"), ports_.addr(0));
  EXPECT_EQ(m.UserAddr("bob"), ports_.addr(1));
  EXPECT_TRUE(a.proc->Status().Running);

  auto again = m.Get("alice");
  EXPECT_TRUE(again.err.ok());
  EXPECT_EQ(again.proc, a.proc);

  Result<std::shared_ptr<const net::Backend>> up = m.UserBackend("bob");
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_FALSE((*up)->fault());
  EXPECT_EQ((*up)->endpoint().address(), ports_.addr(1));
  EXPECT_FALSE((*up)->endpoint().tls());
  std::string token = trimmed(readFile(m.UserDir("bob") + "/token"));
  EXPECT_FALSE(token.empty());
  EXPECT_EQ((*up)->authorization(), "Bearer " + token);
  EXPECT_EQ(m.TryUserBackend("bob"), *up) << "made once per start";

  auto st = m.Statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st.at("alice").Running);
  EXPECT_EQ(st.at("bob").Addr, ports_.addr(1));
  EXPECT_EQ(events(), (Strings{"start alice " + ports_.addr(0), "start bob " + ports_.addr(1)}));
}

// Entries whose start failed keep their ports, which makes the pool's
// bookkeeping visible without running backends.
TEST_F(ManagerTest, PortsCycleSkipBusyOnesAndRunOut) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  Manager& m = make(cfg);
  auto get = [&](const std::string& uid) {
    auto r = m.Get(uid);
    EXPECT_NE(r.err.As<StartError>(), nullptr) << uid << ": " << r.err.Text();
    return m.UserAddr(uid);
  };
  EXPECT_EQ(get("a"), ports_.addr(0));
  EXPECT_EQ(get("b"), ports_.addr(1));
  m.Stop("a");
  EXPECT_EQ(get("c"), ports_.addr(2)) << "a freed port is reused only after the cursor wraps";
  int busy = listenOn(ports_.port(3));
  ASSERT_GE(busy, 0);
  EXPECT_EQ(get("d"), ports_.addr(4)) << "a port held by another program is skipped";
  EXPECT_EQ(get("e"), ports_.addr(5));
  EXPECT_EQ(get("f"), ports_.addr(6));
  EXPECT_EQ(get("g"), ports_.addr(7));
  EXPECT_EQ(get("h"), ports_.addr(0)) << "wrapped to the freed port";
  ::close(busy);
  EXPECT_EQ(get("i"), ports_.addr(3)) << "registered ports skipped, the released one probed again";

  auto r = m.Get("j");
  EXPECT_EQ(r.proc, nullptr);
  EXPECT_TRUE(r.err.Is(ErrPortExhausted));
  EXPECT_EQ(r.err.Text(), "端口池耗尽(" + std::to_string(ports_.port(0)) + "-" + std::to_string(ports_.port(7)) + ")");
  EXPECT_EQ(m.UserAddr("j"), "");
  EXPECT_EQ(m.Statuses().size(), 8u);
}

// A gateway out of file descriptors cannot probe any port; that is no sign
// that the ports are taken, and must not read as an exhausted pool (429).
TEST_F(ManagerTest, OutOfDescriptorsIsNotAnExhaustedPortPool) {
#ifdef VELMO_ASAN
  // The sanitizers' own checks open files (the undefined-behaviour checker reads
  // /proc/self/maps to check a type it meets first) and fail at the limit.
  GTEST_SKIP() << "needs a build without sanitizers: their checks need descriptors of their own";
#endif
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  Manager& m = make(cfg);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor for anyone
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto r = m.Get("u");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_EQ(r.proc, nullptr);
  EXPECT_FALSE(r.err.Is(ErrPortExhausted)) << r.err.Text();
  EXPECT_EQ(r.err.Kind(), ErrorKind::Unavailable);
  EXPECT_EQ(r.err.Text(), "probe port " + std::to_string(ports_.port(0)) + ": Too many open files");
  EXPECT_TRUE(m.Statuses().empty());
  // With descriptors back, the first port is still the first one tried.
  (void)m.Get("u");
  EXPECT_EQ(m.UserAddr("u"), ports_.addr(0));
}

TEST_F(ManagerTest, SinglePortPoolRunsOutAtTheSecondUser) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.PortMax = cfg.PortMin;
  Manager& m = make(cfg);
  (void)m.Get("a");
  auto r = m.Get("b");
  EXPECT_EQ(r.proc, nullptr);
  ASSERT_TRUE(r.err.Is(ErrPortExhausted));
  std::string p = std::to_string(ports_.port(0));
  EXPECT_EQ(r.err.Text(), "端口池耗尽(" + p + "-" + p + ")");
  const auto* detail = r.err.As<portExhaustedError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->min, ports_.port(0));
  EXPECT_EQ(detail->max, ports_.port(0));
  EXPECT_EQ(r.err.Kind(), ErrorKind::LimitReached);
}

TEST_F(ManagerTest, SwappedBoundsMakeTheSamePool) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.PortMin = ports_.port(3);
  cfg.PortMax = ports_.port(0);
  Manager& m = make(cfg);
  for (int i = 0; i < 4; ++i) {
    (void)m.Get("u" + std::to_string(i));
    EXPECT_EQ(m.UserAddr("u" + std::to_string(i)), ports_.addr(i));
  }
  EXPECT_EQ(m.Get("u4").err.Text(),
            "端口池耗尽(" + std::to_string(ports_.port(0)) + "-" + std::to_string(ports_.port(3)) + ")");
}

TEST_F(ManagerTest, DefaultsFillTheEmptyFields) {
  ManagerConfig cfg;
  cfg.ZbBin = missingBin();
  cfg.DataRoot = dir_.file("data");
  Manager& m = make(cfg);
  EXPECT_EQ(m.ZbBin(), missingBin());
  EXPECT_EQ(m.IdleTTL(), Duration::zero());

  auto r = m.Get("u");
  ASSERT_NE(r.err.As<StartError>(), nullptr) << r.err.Text();
  std::string addr = m.UserAddr("u");
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  int port = std::stoi(addr.substr(10));
  EXPECT_GE(port, 17400);
  EXPECT_LE(port, 18400);

  // Ten seconds of cool-down, measured strictly: refused just before, retried at 10 s.
  clock_.Advance(10s - 1ns);
  EXPECT_EQ(m.Get("u").err, ErrCoolingDown);
  clock_.Advance(1ns);
  EXPECT_NE(m.Get("u").err.As<StartError>(), nullptr);
  EXPECT_EQ(events(), (Strings{"crash u", "crash u"}));
}

// --- limits and cool-down -------------------------------------------------

// The manager's errors carry the kind they are answered with, also wrapped,
// and the detailed errors have the kind of their sentinel.
TEST(ManagerErrors, KindsOfTheManagersErrors) {
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"too many users", ErrTooManyUsers, ErrorKind::LimitReached},
      {"too many users (detail)", Error::Make<tooManyUsersError>(3), ErrorKind::LimitReached},
      {"ports exhausted", ErrPortExhausted, ErrorKind::LimitReached},
      {"ports exhausted (detail)", Error::Make<portExhaustedError>(1, 2), ErrorKind::LimitReached},
      {"cooling down", ErrCoolingDown, ErrorKind::Unavailable},
      {"shutting down", ErrShuttingDown, ErrorKind::Unavailable},
      {"start failed", Error::Make<StartError>("boom"), ErrorKind::Unavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Kind(), c.kind) << c.name;
    EXPECT_EQ(Error::Wrap("get u", c.err).Kind(), c.kind) << c.name << " (wrapped)";
  }
}

TEST_F(ManagerTest, ShutDownManagerRefusesStartsAsUnavailable) {
  Manager& m = make(config());
  m.Shutdown();
  auto r = m.Get("u");
  EXPECT_EQ(r.proc, nullptr);
  EXPECT_EQ(r.err, ErrShuttingDown);
  EXPECT_EQ(r.err.Kind(), ErrorKind::Unavailable);
  Result<std::shared_ptr<const net::Backend>> up = m.UserBackend("u");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Kind(), ErrorKind::Unavailable);
}

TEST_F(ManagerTest, UserLimitCountsRegisteredEntriesRunningOrNot) {
  ManagerConfig cfg = config();
  cfg.MaxUsers = 1;
  Manager& m = make(cfg);
  auto a = m.Get("alice");
  ASSERT_TRUE(a.err.ok()) << a.err.Text();

  auto refused = m.Get("bob");
  EXPECT_EQ(refused.proc, nullptr);
  EXPECT_TRUE(refused.err.Is(ErrTooManyUsers));
  EXPECT_EQ(refused.err.Text(), "托管用户进程已达上限(1)");
  ASSERT_NE(refused.err.As<tooManyUsersError>(), nullptr);
  EXPECT_EQ(refused.err.As<tooManyUsersError>()->max, 1);
  EXPECT_EQ(refused.err.Kind(), ErrorKind::LimitReached);
  EXPECT_FALSE(Error::New("托管用户进程已达上限(1)").Is(ErrTooManyUsers));

  (void)a.proc->Stop();  // down, still registered
  EXPECT_TRUE(m.Get("bob").err.Is(ErrTooManyUsers));
  auto back = m.Get("alice");
  ASSERT_TRUE(back.err.ok()) << back.err.Text();
  EXPECT_EQ(back.proc, a.proc);
  EXPECT_EQ(m.UserAddr("bob"), "");

  m.Stop("alice");
  EXPECT_TRUE(m.Get("bob").err.ok());
}

TEST_F(ManagerTest, FailedStartCoolsDownWithoutNewAttempts) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.RestartCooldown = 1min;
  Manager& m = make(cfg);

  auto first = m.Get("u");
  ASSERT_NE(first.proc, nullptr);
  const auto* se = first.err.As<StartError>();
  ASSERT_NE(se, nullptr) << first.err.Text();
  EXPECT_FALSE(se->LastError.empty());
  EXPECT_EQ(se->LastError, first.proc->Status().LastError);
  EXPECT_EQ(first.err.Text(), "zb server 启动失败: " + se->LastError);
  EXPECT_EQ(first.err.Kind(), ErrorKind::Unavailable);
  EXPECT_EQ(events(), (Strings{"crash u"}));

  makeBin();  // a start would succeed now, but none is attempted
  clock_.Advance(59s);
  auto cooling = m.Get("u");
  EXPECT_EQ(cooling.err, ErrCoolingDown);
  EXPECT_EQ(cooling.err.Text(), "zb server 启动冷却中(近期连续启动失败)");
  EXPECT_EQ(cooling.err.Kind(), ErrorKind::Unavailable);
  EXPECT_EQ(cooling.proc, first.proc);
  EXPECT_FALSE(first.proc->Status().Running);
  Result<std::shared_ptr<const net::Backend>> up = m.UserBackend("u");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error(), ErrCoolingDown);
  EXPECT_EQ(events(), (Strings{"crash u"}));

  clock_.Advance(1s);
  auto started = m.Get("u");
  ASSERT_TRUE(started.err.ok()) << started.err.Text();
  EXPECT_EQ(started.proc, first.proc);
  EXPECT_EQ(m.UserAddr("u"), ports_.addr(0));
  EXPECT_EQ(events(), (Strings{"crash u", "start u " + ports_.addr(0)}));
}

// A backend that exits at once: the start error carries the backend
// process's own account, through Get and UserBackend alike.
TEST_F(ManagerTest, StartErrorCarriesTheBackendsFailure) {
  std::string script = dir_.file("exits");
  writeFile(script, "#!/bin/sh\necho 'no licence' >&2\nexit 1\n", 0755);
  ManagerConfig cfg = config();
  cfg.ZbBin = script;
  ProcTimings timings;
  timings.terminationGrace = 100ms;
  Manager& m = make(cfg, true, timings);

  Result<std::shared_ptr<const net::Backend>> up = m.UserBackend("u");
  ASSERT_FALSE(up.ok());
  const auto* se = up.error().As<StartError>();
  ASSERT_NE(se, nullptr) << up.error().Text();
  std::string log = m.UserDir("u") + "/server.log";
  EXPECT_EQ(se->LastError, "zb server 进程已退出(详见 " + log + ")");
  EXPECT_EQ(up.error().Text(), "zb server 启动失败: " + se->LastError);
  EXPECT_NE(readFile(log).find("no licence"), std::string::npos);
  EXPECT_EQ(events(), Strings{"crash u"});
}

TEST_F(ManagerTest, StopThenGetStartsAtOnceOnTheNextPort) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  Manager& m = make(cfg);
  ASSERT_NE(m.Get("u").err.As<StartError>(), nullptr);
  m.Stop("u");
  makeBin();
  auto r = m.Get("u");  // the cool-down of the removed entry does not apply
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(m.UserAddr("u"), ports_.addr(1));
  EXPECT_EQ(events(), (Strings{"crash u", "start u " + ports_.addr(1), "stop u stop"}));
}

TEST_F(ManagerTest, RestartAfterDeathKeepsTheAddress) {
  Manager& m = make(config());
  auto r = m.Get("u");
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  int pid = r.proc->Status().PID;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !r.proc->Status().Running; }));

  auto again = m.Get("u");
  ASSERT_TRUE(again.err.ok()) << again.err.Text();
  EXPECT_EQ(again.proc, r.proc);
  Status st = again.proc->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_NE(st.PID, pid);
  EXPECT_EQ(st.Addr, ports_.addr(0));
  EXPECT_EQ(events(), (Strings{"start u " + ports_.addr(0), "start u " + ports_.addr(0)}));
}

// --- directories ------------------------------------------------------------

TEST_F(ManagerTest, DirectoryNamesKeepPlainUidsAndSeparateTheRest) {
  ManagerConfig cfg = config();
  cfg.DataRoot = "root/./x/";
  Manager& m = make(cfg);
  auto name = [&](const std::string& uid) {
    std::string dir = m.UserDir(uid);
    EXPECT_EQ(dir.rfind("root/x/users/", 0), 0u) << dir;
    EXPECT_EQ(dir.substr(dir.size() - 12), "/server-data") << dir;
    return dir.substr(13, dir.size() - 13 - 12);
  };
  // Uids of kept characters only are their own names.
  for (std::string uid : {"alice", "a.b-c_D9", "_", "__", "a_b", "...", ".x", "-"}) EXPECT_EQ(name(uid), uid);
  // Others: the plain name, "~" and 32 hex digits of the uid's SHA-256.
  EXPECT_EQ(name("alice smith"), "alice_smith~038bd15a1ecf0f7b85db10beda1695ed");
  struct Case {
    std::string uid, plain;
  };
  for (const Case& c : std::vector<Case>{{"a b", "a_b"},
                                         {"a/b", "a_b"},
                                         {"张三", "__"},
                                         {"../x", ".._x"},
                                         {"..", "__"},
                                         {".", "_"},
                                         {"", ""},
                                         {"a\xff" "b", "a_b"},
                                         {"a_b~0123", "a_b_0123"}}) {
    std::string n = name(c.uid);
    ASSERT_EQ(n.size(), c.plain.size() + 33) << n;
    EXPECT_EQ(n.substr(0, c.plain.size() + 1), c.plain + "~") << n;
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef", c.plain.size() + 1), std::string::npos) << n;
  }
  std::set<std::string> names;
  for (std::string uid : {"a_b", "a b", "a/b", "a\xff" "b", "__", "..", "张三", "_", "."}) names.insert(name(uid));
  EXPECT_EQ(names.size(), 9u) << "two uids share a directory";
  EXPECT_EQ(m.UserDir("/"), "root/x/users/_~8a5edab282632443219e051e4ade2d1d/server-data");
}

TEST_F(ManagerTest, PlxHomeIsSeededOnceAndNeverOverwritten) {
  std::string seed = dir_.file("seed.json");
  writeFile(seed, "{\"theme\":\"dark\"}");
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.PerUserHome = true;
  cfg.SettingsSeed = seed;
  Manager& m = make(cfg);
  std::string users = dir_.file("data/users");

  auto r = m.Get("alice");
  ASSERT_NE(r.proc, nullptr);
  EXPECT_EQ(r.proc->Config().PlxHome, users + "/alice/plx-home");
  EXPECT_EQ(r.proc->Config().DataDir, users + "/alice/server-data");
  std::string settings = users + "/alice/plx-home/settings.json";
  EXPECT_EQ(readFile(settings), "{\"theme\":\"dark\"}");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(users + "/alice/server-data"));

  // A restart of the entry does not copy again.
  std::filesystem::remove(settings);
  clock_.Advance(1h);
  (void)m.Get("alice");
  EXPECT_FALSE(std::filesystem::exists(settings));

  // An existing settings file is kept, also when the uid is registered anew.
  std::filesystem::create_directories(users + "/bob/plx-home");
  writeFile(users + "/bob/plx-home/settings.json", "mine");
  (void)m.Get("bob");
  EXPECT_EQ(readFile(users + "/bob/plx-home/settings.json"), "mine");
}

TEST_F(ManagerTest, MissingSeedOrNoPerUserHomeCopiesNothing) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.PerUserHome = true;
  cfg.SettingsSeed = dir_.file("no-such-seed.json");
  Manager& m = make(cfg);
  auto r = m.Get("alice");
  EXPECT_NE(r.err.As<StartError>(), nullptr) << r.err.Text();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("data/users/alice/plx-home")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("data/users/alice/plx-home/settings.json")));

  cfg.PerUserHome = false;
  cfg.SettingsSeed = dir_.file("seed.json");
  writeFile(cfg.SettingsSeed, "{}");
  cfg.DataRoot = dir_.file("data2");
  mgr_->StopAll();
  Manager& m2 = make(cfg);
  auto r2 = m2.Get("alice");
  ASSERT_NE(r2.proc, nullptr);
  EXPECT_EQ(r2.proc->Config().PlxHome, "");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("data2/users/alice/server-data")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("data2/users/alice/plx-home")));
}

TEST_F(ManagerTest, UncreatableDirectories) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  std::filesystem::create_directories(dir_.file("data"));
  writeFile(dir_.file("data/users"), "not a directory");

  // The data directory: a failed start with the directory's fault as its
  // cause; the entry stays registered, down, with its port, the crash is
  // reported, and the next Get is refused by the cool-down without trying again.
  const std::string fault = "数据目录 " + dir_.file("data/users") + " 无法创建: Not a directory";
  Manager& m = make(cfg);
  auto r = m.Get("u");
  ASSERT_NE(r.proc, nullptr);
  ASSERT_NE(r.err.As<StartError>(), nullptr) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "zb server 启动失败: " + fault);
  EXPECT_EQ(r.err.Kind(), ErrorKind::Unavailable);
  auto st = m.Statuses();
  ASSERT_EQ(st.count("u"), 1u);
  EXPECT_FALSE(st.at("u").Running);
  EXPECT_EQ(m.UserAddr("u"), ports_.addr(0));
  EXPECT_EQ(events(), Strings{"crash u"});
  auto cooling = m.Get("u");
  EXPECT_EQ(cooling.proc, r.proc);
  EXPECT_EQ(cooling.err, ErrCoolingDown);
  EXPECT_EQ(events(), Strings{"crash u"});
  // After the cool-down the cause is the same, not the start's next fault.
  clock_.Advance(10s);
  auto again = m.Get("u");
  EXPECT_EQ(again.proc, r.proc);
  EXPECT_EQ(again.err.Text(), "zb server 启动失败: " + fault);
  EXPECT_EQ(events(), (Strings{"crash u", "crash u"}));
  // Mended meanwhile: the start after the cool-down makes the directory and runs.
  std::filesystem::remove(dir_.file("data/users"));
  makeBin();
  clock_.Advance(10s);
  EXPECT_TRUE(m.Get("u").err.ok());
  EXPECT_EQ(events(), (Strings{"crash u", "crash u", "start u " + ports_.addr(0)}));

  // The plx home: nothing is registered, but the port cursor has moved on.
  cfg.PerUserHome = true;
  mgr_->StopAll();
  std::filesystem::remove_all(dir_.file("data/users"));
  writeFile(dir_.file("data/users"), "not a directory");
  Manager& m2 = make(cfg);
  auto r2 = m2.Get("v");
  EXPECT_EQ(r2.proc, nullptr);
  EXPECT_EQ(r2.err.Text(), fault);
  EXPECT_EQ(r2.err.Kind(), ErrorKind::Unavailable);
  EXPECT_TRUE(m2.Statuses().empty());
  std::filesystem::remove(dir_.file("data/users"));
  (void)m2.Get("v");
  EXPECT_EQ(m2.UserAddr("v"), ports_.addr(1));
}

// --- handover to a successor -------------------------------------------------

// The orphan watchdogs guarding pid (their shell names it in its script).
std::vector<pid_t> watchdogsOf(pid_t pid) { return processesMentioning("kill -TERM -" + std::to_string(pid) + " "); }

// A live upgrade's two managers, here in one process: the old one lets go of
// its running backend (its watchdog ended without firing; nothing of it is
// stopped or started any more), the new one takes it over on its port without
// a start, guards it, keeps the port from others and stops it for good.
TEST_F(ManagerTest, HandOverAndAdoptMoveARunningBackendWithoutAStartOrAStop) {
  velmo::testing::LogLines log;
  std::shared_ptr<Manager> old = NewManager(config(), clock_);
  auto alice = old->Get("alice");
  ASSERT_TRUE(alice.err.ok()) << alice.err.Text();
  const Status before = alice.proc->Status();
  ASSERT_EQ(watchdogsOf(before.PID).size(), 1u);
  clock_.Advance(7min);

  auto handed = old->HandOver();
  ASSERT_EQ(handed.size(), 1u);
  const std::string& uid = handed[0].first;
  const Handoff& h = handed[0].second;
  EXPECT_EQ(uid, "alice");
  EXPECT_EQ(h.addr, before.Addr);
  EXPECT_EQ(h.pid, before.PID);
  EXPECT_EQ(h.pgid, before.PID) << "a started backend leads its own group";
  EXPECT_EQ(h.token, before.Token);
  EXPECT_EQ(h.idle, 7min);
  EXPECT_TRUE(watchdogsOf(h.pid).empty());
  // Draining: what runs is still served; nothing is stopped or started.
  EXPECT_TRUE(old->Get("alice").err.ok());
  EXPECT_EQ(old->Get("bob").err, ErrShuttingDown);
  old->Stop("alice");
  old->StopAll();
  EXPECT_TRUE(old->ReapIdle().empty());
  EXPECT_TRUE(alive(h.pid));

  Manager& next = make(config());
  ASSERT_TRUE(next.Adopt(uid, h).ok());
  EXPECT_FALSE(next.Adopt(uid, h).ok()) << "one entry per uid";
  auto st = next.Statuses();
  ASSERT_EQ(st.count("alice"), 1u);
  EXPECT_TRUE(st.at("alice").Running);
  EXPECT_EQ(st.at("alice").PID, h.pid);
  EXPECT_EQ(st.at("alice").Addr, h.addr);
  EXPECT_EQ(next.UserAddr("alice"), h.addr);
  next.ArmAdopted();
  // (A new process's command line shows a moment after its start returns.)
  EXPECT_TRUE(eventually([&] { return watchdogsOf(h.pid).size() == 1; }));

  // The old manager's objects may go now without touching the backend.
  alice = {};
  old.reset();
  auto again = next.Get("alice");
  ASSERT_TRUE(again.err.ok());
  EXPECT_EQ(again.proc->Status().PID, h.pid);
  auto bob = next.Get("bob");
  ASSERT_TRUE(bob.err.ok()) << bob.err.Text();
  EXPECT_NE(bob.proc->Config().Addr, h.addr) << "the adopted port is taken";
  EXPECT_EQ(events(), Strings{"start bob " + bob.proc->Config().Addr}) << "no start for alice";
  // One line on each side of the hand-over; neither is a stop or a start.
  const std::string pid = std::to_string(h.pid);
  EXPECT_EQ(log.Starting("zb server 已移交给新进程 "),
            Strings{"zb server 已移交给新进程 uid=alice addr=" + h.addr + " pid=" + pid});
  EXPECT_EQ(log.Starting("zb server 已接收移交 "),
            Strings{"zb server 已接收移交 uid=alice addr=" + h.addr + " pid=" + pid});
  EXPECT_TRUE(log.Starting("zb server 已停止 ").empty());
  EXPECT_EQ(next.RecentEvents().front().kind, "adopted");

  next.Stop("alice");
  EXPECT_TRUE(eventually([&] { return processesMentioning(dir_.file("data/users/alice")).empty(); }));
  EXPECT_TRUE(eventually([&] { return watchdogsOf(h.pid).empty(); }));
}

// A start under way when the hand-over begins is waited for and handed over
// too: left behind, its backend would share the user's data directory with
// the one the successor starts for the next request.
TEST_F(ManagerTest, HandOverWaitsForAStartUnderWay) {
  ManagerConfig cfg = config();
  cfg.ExtraEnv = {"ZB_HEALTHY_AFTER=300ms"};
  Manager& m = make(cfg);
  std::thread first([&] { EXPECT_TRUE(m.Get("slow").err.ok()); });
  ASSERT_TRUE(eventually([&] { return m.CountStates().starting == 1; }));
  auto handed = m.HandOver();
  first.join();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, "slow");
  EXPECT_EQ(m.Get("new").err, ErrShuttingDown) << "nothing starts once handed over";
  m.TakeBack();  // so that the teardown stops it
}

// A successor that failed: the old manager takes its backends back, guards
// them again and stops them as before.
TEST_F(ManagerTest, TakeBackAfterAFailedHandOver) {
  velmo::testing::LogLines log;
  Manager& m = make(config());
  auto alice = m.Get("alice");
  ASSERT_TRUE(alice.err.ok()) << alice.err.Text();
  const pid_t pid = alice.proc->Status().PID;
  ASSERT_EQ(m.HandOver().size(), 1u);
  EXPECT_TRUE(watchdogsOf(pid).empty());
  m.TakeBack();
  EXPECT_EQ(log.Starting("zb server 移交未成,已收回 "),
            Strings{"zb server 移交未成,已收回 uid=alice addr=" + alice.proc->Config().Addr});
  EXPECT_TRUE(eventually([&] { return watchdogsOf(pid).size() == 1; }));
  ASSERT_TRUE(m.Get("bob").err.ok()) << "starts work again";
  m.Stop("alice");
  EXPECT_TRUE(eventually([&] { return processesMentioning(dir_.file("data/users/alice")).empty(); }));
}

// --- removal ----------------------------------------------------------------

TEST_F(ManagerTest, ReapIdleStopsIdleRunningDropsIdleDownKeepsFresh) {
  ManagerConfig cfg = config();
  cfg.IdleTTL = 30min;
  Manager& m = make(cfg);
  auto idle = m.Get("idle");
  auto down = m.Get("down");
  ASSERT_TRUE(idle.err.ok() && down.err.ok());
  (void)down.proc->Stop();
  clock_.Advance(2min);
  auto fresh = m.Get("fresh");
  ASSERT_TRUE(fresh.err.ok());
  clock_.Advance(29min);  // idle and down: 31 min, fresh: 29 min
  clearEvents();

  EXPECT_EQ(m.ReapIdle(), Strings{"idle"});
  auto st = m.Statuses();
  EXPECT_EQ(st.size(), 1u);
  EXPECT_TRUE(st.count("fresh"));
  EXPECT_FALSE(idle.proc->Status().Running);
  EXPECT_TRUE(fresh.proc->Status().Running);
  EXPECT_EQ(events(), Strings{"stop idle stop"});
  EXPECT_EQ(m.UserAddr("down"), "");

  // Use counts: a Get refreshes the idle time.
  clock_.Advance(20min);
  (void)m.Get("fresh");
  clock_.Advance(20min);
  EXPECT_EQ(m.ReapIdle(), Strings{});
}

TEST_F(ManagerTest, ReapIdleWithoutTTLDoesNothing) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  Manager& m = make(cfg);
  (void)m.Get("u");
  clock_.Advance(24h);
  EXPECT_EQ(m.ReapIdle(), Strings{});
  EXPECT_EQ(m.Statuses().size(), 1u);
}

TEST_F(ManagerTest, StopAllStopsEverythingAndStaysUsable) {
  Manager& m = make(config());
  auto a = m.Get("a");
  auto b = m.Get("b");
  ASSERT_TRUE(a.err.ok() && b.err.ok());
  clearEvents();
  m.StopAll();
  EXPECT_TRUE(m.Statuses().empty());
  EXPECT_FALSE(a.proc->Status().Running);
  EXPECT_FALSE(b.proc->Status().Running);
  EXPECT_EQ(events(), (Strings{"stop a shutdown", "stop b shutdown"}));

  auto again = m.Get("a");
  ASSERT_TRUE(again.err.ok()) << again.err.Text();
  EXPECT_NE(again.proc, a.proc);
  EXPECT_EQ(m.UserAddr("a"), ports_.addr(2));
}

TEST_F(ManagerTest, StopOfAnUnknownUidDoesNothing) {
  Manager& m = make(config());
  m.Stop("nobody");
  EXPECT_EQ(m.UserAddr("nobody"), "");
  EXPECT_EQ(events(), Strings{});
}

// --- hooks ------------------------------------------------------------------

TEST_F(ManagerTest, SetHooksReplacesOnlyTheGivenHooks) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.Hooks.OnStart = [this](const std::string& uid, const std::string&) { note("old start " + uid); };
  cfg.Hooks.OnStop = [this](const std::string& uid, const std::string&) { note("old stop " + uid); };
  cfg.Hooks.OnCrash = [this](const std::string& uid) { note("old crash " + uid); };
  Manager& m = make(cfg, false);
  m.SetHooks(nullptr, nullptr, [this](const std::string& uid) { note("new crash " + uid); });
  (void)m.Get("u");
  m.Stop("u");
  makeBin();
  (void)m.Get("v");
  EXPECT_EQ(events(), (Strings{"new crash u", "old start v", "old stop u"}));
}

// Hooks point at objects that may die right after the manager (the gateway's
// parts): once the last owner has dropped the manager after a Get, every hook
// call dispatched before has returned and none runs any more. (The hooks keep
// their state alive themselves, so that a failure here is only a failure.)
TEST_F(ManagerTest, DroppingTheManagerFinishesItsHookCallsFirst) {
  struct seen {
    std::atomic<bool> entered{false}, open{false};
    std::mutex mu;
    Strings calls;
    void add(std::string call) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
  };
  auto s = std::make_shared<seen>();
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.Hooks.OnCrash = [s](const std::string& uid) {
    s->entered = true;
    EXPECT_TRUE(eventually([&] { return s->open.load(); }));
    s->add("crash " + uid);
  };
  cfg.Hooks.OnStop = [s](const std::string& uid, const std::string& why) { s->add("stop " + uid + " " + why); };
  make(cfg, false);
  std::weak_ptr<Manager> gone = mgr_;
  (void)mgr_->Get("u");
  EXPECT_TRUE(eventually([&] { return s->entered.load(); }));
  mgr_->Stop("u");  // its hook call queues behind the crash's
  s->open = true;
  mgr_.reset();
  EXPECT_TRUE(gone.expired()) << "the start's worker let go before the Get returned";
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->calls, (Strings{"crash u", "stop u stop"}));
}

// The last reference may go in a hook call: the manager then ends on its own
// dispatcher, which must not wait for itself.
TEST_F(ManagerTest, AHookMayDropTheLastReferenceToTheManager) {
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  std::shared_ptr<Manager> last;
  std::atomic<bool> handed{false}, done{false};
  cfg.Hooks.OnStop = [&](const std::string&, const std::string&) {
    EXPECT_TRUE(eventually([&] { return handed.load() && last.use_count() == 1; }));
    last.reset();
    done = true;
  };
  make(cfg, false);
  (void)mgr_->Get("u");
  mgr_->Stop("u");
  last = std::move(mgr_);
  handed = true;
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

// --- concurrency --------------------------------------------------------------

TEST_F(ManagerTest, ConcurrentFirstGetsShareOneBackend) {
  Manager& m = make(config());
  constexpr int kCallers = 4;
  std::latch go(kCallers);
  std::vector<Manager::GetResult> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = m.Get("u");
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& g : got) {
    EXPECT_TRUE(g.err.ok()) << g.err.Text();
    EXPECT_EQ(g.proc, got[0].proc);
  }
  EXPECT_EQ(m.Statuses().size(), 1u);
  EXPECT_EQ(m.UserAddr("u"), ports_.addr(0));
  EXPECT_EQ(events(), Strings{"start u " + ports_.addr(0)});
  EXPECT_EQ(processesMentioning(m.UserDir("u")).size(), 1u);
}

// Restarts racing a Stop of the same uid: whatever the interleaving, at most
// the registered backend runs, and every other one handed out is stopped.
TEST_F(ManagerTest, GetsOverlappingStopLeaveNoUnregisteredBackend) {
  // A backend that is slow to come up, so that the Stop lands inside a start.
  std::string slow = dir_.file("slow-zb");
  writeFile(slow, "#!/bin/sh\necho x >> '" + dir_.file("starts") + "'\nsleep 0.3\nexec '" ZB_BIN_PATH "' \"$@\"\n",
            0755);
  ManagerConfig cfg = config();
  cfg.ZbBin = slow;
  Manager& m = make(cfg);
  auto first = m.Get("u");
  ASSERT_TRUE(first.err.ok()) << first.err.Text();
  (void)first.proc->Stop();

  constexpr int kCallers = 3;
  std::latch go(kCallers + 1);
  std::vector<Manager::GetResult> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = m.Get("u");
    });
  }
  go.arrive_and_wait();
  ASSERT_TRUE(eventually([&] { return readFile(dir_.file("starts")).size() >= 4; }));  // a restart is under way
  m.Stop("u");
  for (auto& t : callers) t.join();

  auto st = m.Statuses();
  ASSERT_LE(st.size(), 1u);
  std::shared_ptr<Proc> registered;
  if (!st.empty()) {
    for (const auto& g : got)
      if (g.proc && g.proc->Config().Addr == st.begin()->second.Addr) registered = g.proc;
  }
  int running = 0;
  for (const auto& g : got) {
    if (!g.proc || g.proc == registered) continue;
    EXPECT_FALSE(g.proc->Status().Running) << "a backend runs without an entry";
  }
  if (registered && registered->Status().Running) ++running;
  EXPECT_TRUE(eventually([&] { return processesMentioning(m.UserDir("u")).size() == static_cast<size_t>(running); }));
}

// A Stop that lands inside a start cancels it at once (the half-started
// backend is terminated, never left running), and the Get that waited for that
// start is served by a fresh entry on the next port.
TEST_F(ManagerTest, StopDuringAStartCancelsItAndTheWaitingGetGetsANewEntry) {
  // The first start hangs (never healthy); later ones run the real backend.
  const std::string flag = dir_.file("hang-once");
  const std::string bin = dir_.file("zb-hang-once");
  const std::string hang = "sleep 60." + std::to_string(::getpid());  // told apart from other tests' sleeps
  writeFile(flag, "");
  writeFile(bin, "#!/bin/sh\nif rm '" + flag + "' 2>/dev/null; then exec " + hang + "; fi\nexec '" ZB_BIN_PATH "' \"$@\"\n",
            0755);
  ManagerConfig cfg = config();
  cfg.ZbBin = bin;
  cfg.ReadyTimeout = 60s;
  Manager& m = make(cfg);
  Manager::GetResult got;
  std::thread getter([&] { got = m.Get("u"); });
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(flag); }));  // the hanging start is under way
  EXPECT_FALSE(m.Statuses().at("u").Running);  // answered at once, starting counts as down
  m.Stop("u");
  getter.join();

  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_TRUE(got.proc->Status().Running);
  EXPECT_EQ(m.UserAddr("u"), ports_.addr(1));
  EXPECT_EQ(events(), (Strings{"start u " + ports_.addr(1), "stop u stop"}));
  EXPECT_TRUE(processesMentioning(hang).empty());
  EXPECT_TRUE(eventually([&] { return processesMentioning(m.UserDir("u")).size() == 1; }));
}

// --- the start pipeline ---------------------------------------------------

// Backends of ours, except the uid "blocked-start", whose start hangs until
// the fixture lets it go (and then fails): a start blocked inside.
class StartPipelineTest : public ManagerTest {
 protected:
  ManagerConfig blockingConfig(int concurrency) {
    writeFile(hold_, "");
    writeFile(bin_,
              "#!/bin/sh\ncase \"$*\" in */users/blocked-start/*) : > '" + begun_ + "'; while [ -e '" + hold_ +
                  "' ]; do sleep 0.02; done; exit 1;; esac\nexec '" ZB_BIN_PATH "' \"$@\"\n",
              0755);
    ManagerConfig cfg = config();
    cfg.ZbBin = bin_;
    cfg.StartConcurrency = concurrency;
    return cfg;
  }
  // Begins the blocked start on a thread of its own; returns once it is under way.
  void beginBlocked(Manager& m) {
    blocked_ = std::thread([&m, this] { blockedGot_ = m.Get("blocked-start"); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(begun_); }));
  }
  void releaseBlocked() {
    std::filesystem::remove(hold_);
    if (blocked_.joinable()) blocked_.join();
  }
  void TearDown() override {
    releaseBlocked();
    ManagerTest::TearDown();
  }

  const std::string hold_ = dir_.file("hold");
  const std::string begun_ = dir_.file("begun");
  const std::string bin_ = dir_.file("zb-blocking");
  std::thread blocked_;
  Manager::GetResult blockedGot_;
};

// The one start slot is held by a start that hangs and another start waits
// for it: a user whose backend runs is served all the same, by the fast path
// and by the slow one. The start machinery's threads are its pool's, however
// few the slots.
TEST_F(StartPipelineTest, RunningUsersAreServedWhileAStartIsBlockedAndAnotherQueued) {
  Manager& m = make(blockingConfig(1));
  ASSERT_TRUE(m.Get("alice").err.ok());
  std::shared_ptr<const net::Backend> alice = m.TryUserBackend("alice");
  ASSERT_NE(alice, nullptr);
  beginBlocked(m);
  Manager::GetResult queued;
  std::thread queuer([&] { queued = m.Get("queued"); });
  ASSERT_TRUE(eventually([&] { return m.CountStates().startsQueued == 1; }));

  EXPECT_EQ(m.TryUserBackend("alice"), alice);
  Result<std::shared_ptr<const net::Backend>> slow = m.UserBackend("alice");
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  EXPECT_EQ(*slow, alice);
  EXPECT_EQ(m.TryUserBackend("blocked-start"), nullptr);
  EXPECT_EQ(m.TryUserBackend("queued"), nullptr);
  Manager::StateCounts counts = m.CountStates();
  EXPECT_EQ(counts.running, 1u);
  EXPECT_EQ(counts.starting, 2u) << "the queued new uid counts as starting";
  EXPECT_EQ(counts.startsRunning, 1u);
  const std::size_t maxThreads = 1 + static_cast<std::size_t>(StartQueue::DefaultThreads());  // the loop's and the pool's
  EXPECT_GE(counts.startWorkers, 2u);
  EXPECT_LE(counts.startWorkers, maxThreads);
  EXPECT_EQ(m.UserAddr("queued"), "") << "no port before its worker prepares it";

  releaseBlocked();
  queuer.join();
  EXPECT_NE(blockedGot_.err.As<StartError>(), nullptr);
  ASSERT_TRUE(queued.err.ok()) << queued.err.Text();
  EXPECT_EQ(m.UserAddr("queued"), ports_.addr(2));
  EXPECT_NE(m.TryUserBackend("queued"), nullptr);
  EXPECT_LE(m.CountStates().startWorkers, maxThreads);
  EXPECT_EQ(events(), (Strings{"crash blocked-start", "start alice " + ports_.addr(0), "start queued " + ports_.addr(2)}));
}

// Forty new users at once, their backends slow to become ready (each waits
// for a file before it starts), and forty slots: all forty starts are under
// way at the same time, on the start queue's few threads, and all are served.
TEST_F(ManagerTest, FortyStartsUnderWayTakeNoThreadEach) {
  constexpr int kUsers = 40;
  PortBlock ports(kUsers + 8);  // room for a user whose port another program takes meanwhile
  const std::string go = dir_.file("go");
  const std::string bin = dir_.file("zb-slow");
  writeFile(bin, "#!/bin/sh\n: > \"$5/begun\"\nuntil [ -e '" + go + "' ]; do sleep 0.02; done\nexec '" ZB_BIN_PATH
                 "' \"$@\"\n", 0755);
  ManagerConfig cfg = config();
  cfg.ZbBin = bin;
  cfg.PortMin = ports.port(0);
  cfg.PortMax = ports.port(ports.size() - 1);
  cfg.StartConcurrency = kUsers;
  Manager& m = make(cfg, false);
  const std::size_t before = threadCount();

  net::asio::io_context io;  // the requests: no thread of their own
  std::vector<Manager::GetResult> got(kUsers);
  for (int i = 0; i < kUsers; ++i)
    net::asio::co_spawn(
        io, [&m, &got, i]() -> net::Task<void> { got[i] = co_await m.GetAsync("u" + std::to_string(i)); },
        net::asio::detached);
  io.poll();
  auto begun = [&] {
    int n = 0;
    for (int i = 0; i < kUsers; ++i) n += std::filesystem::exists(m.UserDir("u" + std::to_string(i)) + "/begun");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return begun() == kUsers; }));
  Manager::StateCounts counts = m.CountStates();
  EXPECT_EQ(counts.startsRunning, static_cast<std::size_t>(kUsers));
  EXPECT_EQ(counts.startsQueued, 0u);
  EXPECT_EQ(counts.starting, static_cast<std::size_t>(kUsers));
  EXPECT_LE(counts.startWorkers, 1u + static_cast<std::size_t>(StartQueue::DefaultThreads()));
  EXPECT_LE(threadCount(), before + counts.startWorkers + 1) << "the start threads and at most the child reaper's";

  writeFile(go, "");
  io.run();
  for (int i = 0; i < kUsers; ++i) EXPECT_TRUE(got[i].err.ok()) << "u" << i << ": " << got[i].err.Text();
  EXPECT_EQ(m.CountStates().running, static_cast<std::size_t>(kUsers));
}

// A start still queued past the ready timeout fails every request waiting
// for it with a start error (503), takes no port and leaves no entry; the
// start queued after it runs.
TEST_F(StartPipelineTest, AStartQueuedPastTheReadyTimeoutFailsItsWaiters) {
  ManagerConfig cfg = blockingConfig(1);
  cfg.ReadyTimeout = 10s;
  Manager& m = make(cfg);
  beginBlocked(m);

  net::asio::io_context io;
  std::vector<Manager::GetResult> late(2);
  for (auto& got : late)
    net::asio::co_spawn(
        io, [&m, &got]() -> net::Task<void> { got = co_await m.GetAsync("late"); }, net::asio::detached);
  io.poll();  // both wait for the one queued start
  EXPECT_EQ(m.CountStates().startsQueued, 1u);

  clock_.Advance(10s + 1ms);
  Manager::GetResult next;
  std::thread nexter([&] { next = m.Get("next"); });  // queuing it finds the late start expired
  io.run();
  for (const auto& got : late) {
    EXPECT_EQ(got.proc, nullptr);
    ASSERT_NE(got.err.As<StartError>(), nullptr) << got.err.Text();
    EXPECT_EQ(got.err.Text(), "zb server 启动失败: 排队等待启动超时");
    EXPECT_EQ(net::HttpStatus(got.err.Kind()), 503);
  }
  EXPECT_EQ(m.UserAddr("late"), "");
  EXPECT_EQ(m.Stats().startsExpired.Value(), 1u);

  releaseBlocked();
  nexter.join();
  ASSERT_TRUE(next.err.ok()) << next.err.Text();
  EXPECT_EQ(m.UserAddr("next"), ports_.addr(1)) << "the expired start took no port";
  EXPECT_EQ(m.Stats().startQueueWait.Read().count, 3u);
  EXPECT_EQ(events(), (Strings{"crash blocked-start", "start next " + ports_.addr(1)})) << "an expiry is no crash";
}

// A registered user whose backend is down and whose restart expires in the
// queue keeps the entry, with no failure time: the next request tries again.
TEST_F(StartPipelineTest, AnExpiredRestartKeepsTheEntryWithoutACoolDown) {
  ManagerConfig cfg = blockingConfig(1);
  cfg.ReadyTimeout = 10s;
  Manager& m = make(cfg);
  auto bob = m.Get("bob");
  ASSERT_TRUE(bob.err.ok()) << bob.err.Text();
  ASSERT_TRUE(bob.proc->Stop().Running == false);
  beginBlocked(m);
  Manager::GetResult restart;
  std::thread restarter([&] { restart = m.Get("bob"); });
  ASSERT_TRUE(eventually([&] { return m.CountStates().startsQueued == 1; }));
  clock_.Advance(11s);
  std::thread other([&] { (void)m.Get("other"); });
  restarter.join();
  EXPECT_EQ(restart.proc, bob.proc);
  EXPECT_EQ(restart.err.Text(), "zb server 启动失败: 排队等待启动超时");
  EXPECT_EQ(m.UserAddr("bob"), ports_.addr(0));
  releaseBlocked();
  other.join();
  auto again = m.Get("bob");
  EXPECT_TRUE(again.err.ok()) << again.err.Text();
}

// Stop of a new uid whose start is still queued: nothing ran, so nothing is
// stopped or reported; the waiting Get begins again and is served, on the
// port the removed entry never took.
TEST_F(StartPipelineTest, StopOfAQueuedNewUserLetsItsGetBeginAgain) {
  Manager& m = make(blockingConfig(1));
  beginBlocked(m);
  Manager::GetResult got;
  std::thread getter([&] { got = m.Get("queued"); });
  ASSERT_TRUE(eventually([&] { return m.CountStates().startsQueued == 1; }));
  m.Stop("queued");
  releaseBlocked();
  getter.join();
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(m.UserAddr("queued"), ports_.addr(1));
  EXPECT_EQ(events(), (Strings{"crash blocked-start", "start queued " + ports_.addr(1)}));
}

// --- lifecycle log -----------------------------------------------------------

// The manager's lifecycle lines ("zb server ..." with a uid), with the start
// time of a ready line left out: how long a start takes is no test's business.
Strings lifecycleLines(velmo::testing::LogLines& log) {
  static const std::regex took(" took=\\S+");
  Strings out;
  for (const std::string& l : log.Starting("zb server "))
    if (l.find(" uid=") != std::string::npos) out.push_back(std::regex_replace(l, took, " took=T"));
  return out;
}

// One line for each start and each stop, with the stop's own reason (the
// hook's "stop" for a reap is "idle" here); the ring holds the same events,
// stamped on the manager's clock.
TEST_F(ManagerTest, StartsAndStopsWriteTheirLifecycleLines) {
  velmo::testing::LogLines log;
  ManagerConfig cfg = config();
  cfg.IdleTTL = 30min;
  Manager& m = make(cfg);
  const WallTime began = clock_.WallNow();
  auto alice = m.Get("alice");
  ASSERT_TRUE(alice.err.ok()) << alice.err.Text();
  const std::string alicePid = std::to_string(alice.proc->Status().PID);
  clock_.Advance(31min);
  auto bob = m.Get("bob");
  ASSERT_TRUE(bob.err.ok()) << bob.err.Text();
  const std::string bobPid = std::to_string(bob.proc->Status().PID);
  ASSERT_EQ(m.ReapIdle(), Strings{"alice"});
  m.Stop("bob");
  auto carol = m.Get("carol");
  ASSERT_TRUE(carol.err.ok()) << carol.err.Text();
  const std::string carolPid = std::to_string(carol.proc->Status().PID);
  m.StopAll();

  const std::string a = ports_.addr(0), b = ports_.addr(1), c = ports_.addr(2);
  EXPECT_EQ(lifecycleLines(log), (Strings{
                                     "zb server 请求启动 uid=alice addr=" + a,
                                     "zb server 已就绪 uid=alice addr=" + a + " pid=" + alicePid + " took=T",
                                     "zb server 请求启动 uid=bob addr=" + b,
                                     "zb server 已就绪 uid=bob addr=" + b + " pid=" + bobPid + " took=T",
                                     "zb server 已停止 uid=alice addr=" + a + " pid=" + alicePid + " reason=idle",
                                     "zb server 已停止 uid=bob addr=" + b + " pid=" + bobPid + " reason=stop",
                                     "zb server 请求启动 uid=carol addr=" + c,
                                     "zb server 已就绪 uid=carol addr=" + c + " pid=" + carolPid + " took=T",
                                     "zb server 已停止 uid=carol addr=" + c + " pid=" + carolPid + " reason=shutdown",
                                 }));
  std::vector<EventLog::Event> ring = m.RecentEvents();
  Strings kinds;
  for (const auto& e : ring) kinds.push_back(e.uid + " " + e.kind);
  EXPECT_EQ(kinds, (Strings{"alice start_requested", "alice ready", "bob start_requested", "bob ready",
                            "alice stopped", "bob stopped", "carol start_requested", "carol ready",
                            "carol stopped"}));
  ASSERT_EQ(ring.size(), 9u);
  EXPECT_EQ(ring[0].at, began);
  EXPECT_EQ(ring[4].at, began + 31min);
  EXPECT_EQ(ring[4].detail, "addr=" + a + " pid=" + alicePid + " reason=idle");
  EXPECT_EQ(events(), (Strings{"start alice " + a, "start bob " + b, "start carol " + c, "stop alice stop",
                               "stop bob stop", "stop carol shutdown"}))
      << "the hooks are as they were";
}

// A failed start names its cause: the backend's own failure, or, for a new
// uid that got no port, the pool's. A refusal in the cool-down is no start
// and writes nothing; neither is a reap of a down entry a stop.
TEST_F(ManagerTest, FailedStartsWriteTheirCause) {
  velmo::testing::LogLines log;
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();
  cfg.PortMax = cfg.PortMin;
  cfg.IdleTTL = 30min;
  Manager& m = make(cfg);
  auto u = m.Get("u");
  ASSERT_NE(u.err.As<StartError>(), nullptr) << u.err.Text();
  const std::string cause = u.proc->Status().LastError;
  ASSERT_FALSE(cause.empty());
  EXPECT_EQ(m.Get("u").err, ErrCoolingDown);
  EXPECT_FALSE(m.Get("v").err.ok());
  clock_.Advance(31min);
  EXPECT_EQ(m.ReapIdle(), Strings{});

  const std::string a = ports_.addr(0);
  EXPECT_EQ(lifecycleLines(log),
            (Strings{"zb server 请求启动 uid=u addr=" + a, "zb server 启动失败 uid=u addr=" + a + " cause=" + cause,
                     "zb server 启动失败 uid=v cause=端口池耗尽(" + std::to_string(ports_.port(0)) + "-" +
                         std::to_string(ports_.port(0)) + ")"}));
  ASSERT_EQ(m.RecentEvents().size(), 3u);
  EXPECT_EQ(m.RecentEvents()[1].detail, "addr=" + a + " cause=" + cause);
}

// A healthy backend of an earlier run on a registered user's port (its spawn
// record names it) is taken over by the next start, and that is what the
// line says; its stop is logged like any other.
TEST_F(ManagerTest, ABackendTakenOverIsLoggedAsSuch) {
  velmo::testing::LogLines log;
  ManagerConfig cfg = config();
  cfg.ZbBin = missingBin();  // the first start fails; taking over starts nothing
  Manager& m = make(cfg);
  ASSERT_NE(m.Get("alice").err.As<StartError>(), nullptr);
  const std::string addr = ports_.addr(0);
  const std::string data = m.UserDir("alice");

  SpawnOptions opts;
  opts.program = ZB_BIN_PATH;
  opts.args = {"server", "-addr", addr, "-data", data};
  opts.attr = childProcAttr();
  auto earlier = ChildProcess::Spawn(opts);
  ASSERT_TRUE(earlier) << earlier.error().Text();
  testing::KillOnExit guard(*earlier);
  ASSERT_TRUE(eventually([&] {
    const std::string token = trimmed(readFile(data + "/token"));
    net::HttpClient::Request req;
    req.url = "http://" + addr + "/v1/health";
    req.header.set(net::http::field::authorization, "Bearer " + token);
    req.timeout = 2s;
    auto resp = net::HttpClient().Do(req);
    return !token.empty() && resp && resp->status == 200;
  }));
  ASSERT_TRUE(velmo::testing::WriteSpawnRecord(data, earlier->Pid()));

  clock_.Advance(11s);  // past the cool-down
  auto again = m.Get("alice");
  ASSERT_TRUE(again.err.ok()) << again.err.Text();
  const std::string pid = std::to_string(earlier->Pid());
  EXPECT_EQ(again.proc->Status().PID, earlier->Pid());
  m.Stop("alice");
  earlier->Wait();

  Strings lines = lifecycleLines(log);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "zb server 请求启动 uid=alice addr=" + addr);
  EXPECT_EQ(lines[3], "zb server 接管已在运行的进程 uid=alice addr=" + addr + " pid=" + pid);
  EXPECT_EQ(lines[4], "zb server 已停止 uid=alice addr=" + addr + " pid=" + pid + " reason=stop");
  EXPECT_EQ(m.RecentEvents().back().kind, "stopped");
  EXPECT_EQ(m.RecentEvents()[3].kind, "taken_over");
}

}  // namespace
}  // namespace velmo::zbserver
