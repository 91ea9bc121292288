#include "zbserver/Proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <deque>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/PortBlock.h"
#include "TestSupport.h"
#include "support/FakeClock.h"
#include "support/SpawnRecord.h"
#include "base/Strings.h"
#include "net/client/HttpClient.h"
#include "zbserver/ProcUnix.h"
#include "zbserver/SpawnRecord.h"
#include "zbserver/StartPool.h"
#include "net/runtime/SharedOutcome.h"
#include "base/Sanitizers.h"

extern char** environ;

namespace velmo::zbserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;
using testing::TempDir;

// Short waits for the tests that do not look at the real ones.
constexpr ProcTimings kFast{.pollPeriod = 20ms, .terminationGrace = 300ms};

// A backend that never writes a token: its leader ignores SIGTERM, and a
// member of its group writes "TERM" to DataDir/member when it gets SIGTERM.
constexpr const char* kStubbornBackend = R"(#!/bin/sh
cd "$5" || exit 1
sh -c 'trap "echo TERM > member; exit 0" TERM; echo > mready; while :; do sleep 0.05; done' &
until [ -e mready ]; do sleep 0.01; done
trap '' TERM
echo $$ > leader.pid
wait
exec sleep 1000
)";

// The watchdog for this target text ("-<pid>" for a group), or 0 when none runs.
pid_t watchdogPid(const std::string& target) {
  // The text after the target keeps a shorter id from matching a longer one: "kill -TERM 12 2>" is
  // not found in "kill -TERM 123 2>". The space before it likewise separates process 123 from
  // group -123.
  std::string needle = "kill -TERM " + target + " 2>/dev/null";
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = readFile((e.path() / "cmdline").string());
    // The directory name under /proc is the pid.
    if (cmd.find(needle) != std::string::npos) return static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
  }
  return 0;
}
bool watchdogFor(const std::string& target) { return watchdogPid(target) != 0; }

// A full round trip with the bearer token. A request that gets no response counts as false, just
// like any other status than 200.
bool healthAnswers200(const std::string& addr, const std::string& token) {
  net::HttpClient::Request req;
  req.url = "http://" + addr + "/v1/health";
  req.header.set(net::http::field::authorization, "Bearer " + token);
  req.timeout = 5s;
  auto resp = net::HttpClient().Do(req);
  return resp && resp->status == 200;
}

// Member order matters: data_ is built from dir_, so dir_ is declared first. Destruction runs in
// reverse, so the procs are released before the clock and the directory they were given.
class ProcTest : public ::testing::Test {
 protected:
  ProcTest() { fs::create_directories(data_); }
  ~ProcTest() override {
    // Runs before any member is destroyed, so the data directory still exists while the backends
    // shut down. A Proc not created by make() is missing from this list and must be ended by its
    // test.
    for (auto& p : procs_) (void)p->Stop();
    // Background tasks reap what the procs started; nothing may outlive the test.
    EXPECT_TRUE(eventually([] { return testing::childrenOf(::getpid()).empty(); }))
        << "children left behind";
  }

  // Two calls in one test describe the same backend, which the take-over tests rely on. The 20s
  // limit is for starts that should succeed; tests expecting a timeout shorten it.
  ProcConfig config(std::vector<std::string> env = {}, std::string bin = ZB_BIN_PATH) {
    ProcConfig c;
    c.ZbBin = std::move(bin);
    c.Addr = addr_;
    c.DataDir = data_;
    c.ReadyTimeout = 20s;
    c.ExtraEnv = std::move(env);
    return c;
  }
  // The extra reference in procs_ keeps the Proc alive until the fixture ends, even when the
  // caller drops the result at once, as in make(c)->Start().
  std::shared_ptr<Proc> make(ProcConfig c, ProcTimings t = kFast) {
    auto p = NewProc(std::move(c), clock_, t);
    procs_.push_back(p);
    return p;
  }
  // The file is executable, so its path can be passed as the backend binary.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_.file(name);
    testing::writeFile(path, body, 0755);
    return path;
  }
  [[nodiscard]] std::string logPath() const { return data_ + "/server.log"; }
  // Counts backends that got as far as listening. The log is appended to, so the number grows over
  // restarts, and an unchanged number proves that no further process came up.
  [[nodiscard]] int listeningLines() const {
    std::string log = readFile(logPath());
    int n = 0;
    for (auto i = log.find("zb: listening"); i != std::string::npos; i = log.find("zb: listening", i + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::string data_ = dir_.file("data");
  std::string addr_ = testing::freeAddr();
  FakeClock clock_;
  std::vector<std::shared_ptr<Proc>> procs_;
};

TEST_F(ProcTest, StartsStopsAndRestartsABackend) {
  auto p = make(config());
  Status st = p->Start();
  ASSERT_TRUE(st.Running) << st.LastError;
  pid_t pid = static_cast<pid_t>(st.PID);
  EXPECT_GT(pid, 0);
  // Leading its own group is what lets a signal to -pid reach the backend's descendants without
  // touching the test process.
  EXPECT_EQ(::getpgid(pid), pid) << "the backend leads a process group of its own";
  EXPECT_EQ(st.Addr, addr_);
  EXPECT_EQ(st.DataDir, data_);
  EXPECT_EQ(st.Token, readFile(data_ + "/token"));
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.LogPath, logPath());
  EXPECT_TRUE(healthAnswers200(addr_, st.Token));
  EXPECT_TRUE(watchdogFor("-" + std::to_string(pid)));
  struct stat ls {};
  ASSERT_EQ(::stat(logPath().c_str(), &ls), 0);
  EXPECT_EQ(ls.st_mode & 0777, 0644u);

  // The forwarding target, made once by the start.
  std::shared_ptr<const net::Backend> backend = p->TryTouchBackend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->endpoint().address(), addr_);
  EXPECT_EQ(backend->authorization(), "Bearer " + st.Token);
  EXPECT_EQ(p->ForwardingTarget().backend, backend);

  // A running backend: Start takes the shortcut and only refreshes the last use.
  clock_.Advance(5min);
  // Exact equality works because the fake clock moves only through Advance: the last use was at
  // the same fake instant as the start, and real time spent in between does not count.
  EXPECT_EQ(p->IdleFor(), 5min);
  EXPECT_EQ(p->Start(), st);
  EXPECT_EQ(p->IdleFor(), 0ns);
  EXPECT_EQ(p->Status(), st);
  EXPECT_EQ(listeningLines(), 1);
  // Pointer identity, not equal content, shows that the shortcut kept the existing target.
  EXPECT_EQ(p->TryTouchBackend(), backend) << "no new one without a new start";
  EXPECT_FALSE(backend->retired());

  // Looked up before Stop, because a dead process that is not yet reaped has an empty command line
  // and would escape the search. kill with signal 0 still succeeds on such a zombie, so the check
  // after Stop proves that it was reaped too.
  const pid_t watchdog = watchdogPid("-" + std::to_string(pid));
  ASSERT_NE(watchdog, 0);
  Status stopped = p->Stop();
  // Gone, not only signalled: a gateway that exits right after stopping its
  // backends leaves nothing of them running, not even a watchdog still dying.
  EXPECT_EQ(::kill(watchdog, 0), -1) << "watchdog " << watchdog << " still exists when Stop returns";
  // The shared pointer held here outlives the backend, so a holder learns from the flag that its
  // target is gone.
  EXPECT_TRUE(backend->retired()) << "retired with its backend";
  EXPECT_EQ(p->TryTouchBackend(), nullptr);
  EXPECT_EQ(p->ForwardingTarget().backend, nullptr);
  EXPECT_FALSE(stopped.Running);
  EXPECT_EQ(stopped.PID, 0);
  EXPECT_EQ(stopped.Token, "");
  EXPECT_EQ(stopped.LogPath, logPath());
  EXPECT_NE(readFile(logPath()).find("shutting down"), std::string::npos) << "SIGTERM first";
  EXPECT_TRUE(eventually([&] { return !testing::groupExists(pid); }));
  EXPECT_TRUE(eventually([&] { return !watchdogFor("-" + std::to_string(pid)); }));
  EXPECT_EQ(p->Stop(), stopped) << "stopping a stopped backend changes nothing";

  st = p->Start();
  ASSERT_TRUE(st.Running) << st.LastError;
  EXPECT_EQ(listeningLines(), 2) << "each start appends to the log";
  std::shared_ptr<const net::Backend> restarted = p->TryTouchBackend();
  ASSERT_NE(restarted, nullptr);
  EXPECT_NE(restarted, backend);
  // The address is the same for both starts, so the endpoint id is what tells them apart.
  EXPECT_NE(restarted->endpoint().id(), backend->endpoint().id()) << "no connection of the old one is reused";
  EXPECT_EQ(restarted->authorization(), "Bearer " + st.Token);
}

TEST_F(ProcTest, ProgramExitingAtOnce) {
  // Default timings instead of kFast, since the length of the real grace period is measured below.
  auto p = make(config({"ZB_EXIT_AT_ONCE=1"}), ProcTimings{});
  // The real clock, because the fake one stands still during Start.
  auto t0 = std::chrono::steady_clock::now();
  Status st = p->Start();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "zb server 进程已退出(详见 " + logPath() + ")");
  EXPECT_EQ(st.PID, 0);
  EXPECT_EQ(st.Token, "");
  // The exited child stays unreaped until its group was terminated, so it
  // counts as alive through the whole grace before the SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_NE(readFile(logPath()).find("ZB_EXIT_AT_ONCE"), std::string::npos) << "its output went to the log";
}

TEST_F(ProcTest, BackendNeverHealthyIsTerminatedAfterTheReadyTimeout) {
  // The script takes the data directory from its fifth argument. Its member sleeps in steps of
  // 50ms, so its trap runs well inside the 300ms grace of kFast and the file is written before
  // SIGKILL.
  ProcConfig c = config({}, script("stubborn.sh", kStubbornBackend));
  c.ReadyTimeout = 2s;  // ample time for the script to set up its traps
  auto p = make(c);
  Status st = p->Start();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "等待 zb server 就绪超时(详见 " + logPath() + ")");
  EXPECT_EQ(readFile(data_ + "/member"), "TERM\n") << "the whole group got SIGTERM";
  // Once the member is gone, wait returns and the script execs sleep. That keeps both the pid and
  // the ignored SIGTERM, so the process would stay for 1000 seconds unless SIGKILL ended it.
  pid_t leader = std::stoi(readFile(data_ + "/leader.pid"));
  EXPECT_TRUE(eventually([&] { return !testing::processExists(leader); })) << "and the leader SIGKILL";
}

TEST_F(ProcTest, HealthNever200) {
  ProcConfig c = config({"ZB_NEVER_HEALTHY=1", "ZB_LOG_REQUESTS=1"});
  c.ReadyTimeout = 3s;  // ample time to come up and be asked, also in slow builds
  Status st = make(c)->Start();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "等待 zb server 就绪超时(详见 " + logPath() + ")");
  // The two log lines separate this case from a backend that was not reached: it was asked for its
  // health, and on the timeout it got the chance to shut down in order.
  std::string log = readFile(logPath());
  EXPECT_NE(log.find("GET /v1/health"), std::string::npos);
  EXPECT_NE(log.find("shutting down"), std::string::npos);
}

TEST_F(ProcTest, TokenFileContent) {
  // The first env entry also names the case in failure output, so env must not be empty.
  struct Case {
    std::vector<std::string> env;
    bool running;
    // Whether a health request should appear in the log; without a token there is nothing to
    // authorize one with.
    bool healthAsked;
  };
  const Case cases[] = {
      {{"ZB_TOKEN_TRAILING_NEWLINE=1"}, true, true},  // the line feed is not part of the token
      {{"ZB_EMPTY_TOKEN=1"}, false, false},           // empty file: no health request at all
      {{"ZB_TOKEN_AFTER=300ms"}, true, true},         // written during the wait: used from then on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0]);
    // The log is appended to, so request lines of the first case would otherwise make the
    // empty-token case look as if health had been asked.
    fs::remove(logPath());
    // A token left by the previous case could be picked up before the new backend writes its own.
    fs::remove(data_ + "/token");
    ProcConfig cfg = config(c.env);
    cfg.ExtraEnv.push_back("ZB_LOG_REQUESTS=1");
    // The failing case waits out its whole limit, so that limit is short; the others return as
    // soon as the backend is ready.
    cfg.ReadyTimeout = c.running ? 20s : 600ms;
    auto p = make(cfg);
    Status st = p->Start();
    EXPECT_EQ(st.Running, c.running) << st.LastError;
    if (c.running) {
      // The file may still end in a line feed, so it is trimmed before the comparison, while the
      // status token must already be without one.
      EXPECT_EQ(std::string(TrimSpace(readFile(data_ + "/token"))), st.Token);
      EXPECT_EQ(st.Token.find('\n'), std::string::npos);
      EXPECT_TRUE(healthAnswers200(addr_, st.Token));
    } else {
      EXPECT_EQ(st.LastError, "等待 zb server 就绪超时(详见 " + logPath() + ")");
    }
    EXPECT_EQ(readFile(logPath()).find("GET /v1/health") != std::string::npos, c.healthAsked);
    (void)p->Stop();
  }
}

TEST_F(ProcTest, TakesOverAHealthyBackendFromAnEarlierRun) {
  // Plays the gateway's previous run. It stays alive in this process and remains the backend's
  // real parent, so it can confirm later what happened to it.
  auto earlier = make(config());
  Status a = earlier->Start();
  ASSERT_TRUE(a.Running) << a.LastError;

  auto p = make(config());  // as after a restart of the gateway
  Status b = p->Start();
  ASSERT_TRUE(b.Running) << b.LastError;
  EXPECT_EQ(b.PID, a.PID) << "the listener's id";
  EXPECT_EQ(b.Token, a.Token);
  EXPECT_EQ(b.LastError, "");
  EXPECT_EQ(b.LogPath, "") << "nothing was started";
  EXPECT_EQ(listeningLines(), 1);
  // The target has no minus sign, so the group watchdog of the earlier Proc cannot satisfy this
  // check.
  EXPECT_TRUE(eventually([&] { return watchdogFor(std::to_string(a.PID)); })) << "a watchdog on that single process";
  std::shared_ptr<const net::Backend> backend = p->TryTouchBackend();
  ASSERT_NE(backend, nullptr) << "a take-over makes the forwarding target too";
  EXPECT_EQ(backend->authorization(), "Bearer " + a.Token);

  // Stopping the taken-over backend terminates that process; its real parent notices.
  EXPECT_FALSE(p->Stop().Running);
  // Polled, because the earlier Proc learns of the exit separately from the Stop made through the
  // other one.
  EXPECT_TRUE(eventually([&] { return !earlier->Status().Running; }));
  EXPECT_FALSE(p->Status().Running);
}

// The end of a taken-over backend, which is no child of this gateway, is noticed too.
TEST_F(ProcTest, TakenOverBackendKilledFromOutsideIsNoticed) {
  auto earlier = make(config());
  Status a = earlier->Start();
  ASSERT_TRUE(a.Running) << a.LastError;
  auto p = make(config());
  Status b = p->Start();
  ASSERT_TRUE(b.Running) << b.LastError;
  ASSERT_EQ(b.PID, a.PID);
  ASSERT_NE(p->TryTouchBackend(), nullptr);

  ::kill(-static_cast<pid_t>(a.PID), SIGKILL);
  // The two procs notice by different means: the earlier one is the parent of the process, while p
  // cannot wait on a process that is not its child.
  EXPECT_TRUE(eventually([&] { return !p->Status().Running && !earlier->Status().Running; }));
  EXPECT_EQ(p->TryTouchBackend(), nullptr);
  EXPECT_EQ(p->Status().PID, 0);
}

// A healthy backend on the port that no Proc here started, as after a restart
// of the gateway: taken over when its spawn record names it (written as the
// gateway writes it after a start); otherwise it gets no request at all, not
// the token either, nothing is started and the port is reported foreign.
TEST_F(ProcTest, TakesOverOnlyTheBackendItsSpawnRecordNames) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "no record");
    fs::remove(dir_.file("zb.pid"));
    const std::string otherLog = dir_.file(recorded ? "recorded.log" : "other.log");
    SpawnOptions opts;
    opts.program = ZB_BIN_PATH;
    opts.args = {"server", "-addr", addr_, "-data", data_};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("ZB_LOG_REQUESTS=1");
    opts.env = env;
    const int log = ::open(otherLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    opts.stdoutFd = opts.stderrFd = log;
    opts.attr = childProcAttr();
    auto other = ChildProcess::Spawn(opts);
    ::close(log);
    ASSERT_TRUE(other) << other.error().Text();
    testing::KillOnExit guard(*other);
    const pid_t otherPid = other->Pid();
    std::string token;
    ASSERT_TRUE(eventually([&] {
      token = std::string(TrimSpace(readFile(data_ + "/token")));
      return !token.empty() && healthAnswers200(addr_, token);
    })) << readFile(otherLog);
    if (recorded) {
      ASSERT_TRUE(velmo::testing::WriteSpawnRecord(data_, otherPid));
    }
    const auto requests = [&] {
      std::string text = readFile(otherLog);
      std::size_t n = 0;
      for (auto i = text.find("zb: GET"); i != std::string::npos; i = text.find("zb: GET", i + 1)) ++n;
      return n;
    };
    const std::size_t before = requests();

    auto p = make(config());
    Status st = p->Start();
    EXPECT_EQ(st.LogPath, "") << "nothing was started";
    if (recorded) {
      ASSERT_TRUE(st.Running) << st.LastError;
      EXPECT_EQ(st.PID, otherPid);
      EXPECT_EQ(st.Token, token);
      EXPECT_FALSE(p->PortForeign());
      EXPECT_TRUE(eventually([&] { return watchdogFor(std::to_string(otherPid)); }));
      EXPECT_FALSE(p->Stop().Running);
      other->Wait();
      EXPECT_NE(readFile(otherLog).find("shutting down"), std::string::npos) << "stopped with SIGTERM";
    } else {
      EXPECT_FALSE(st.Running);
      EXPECT_TRUE(p->PortForeign());
      EXPECT_EQ(st.LastError, "端口 " + addr_ + " 上的进程(pid " + std::to_string(otherPid) +
                                  ")不是本网关启动的 zb server:不予接管,不发送令牌");
      EXPECT_EQ(requests(), before) << readFile(otherLog);
      EXPECT_FALSE(watchdogFor(std::to_string(otherPid)));
      EXPECT_TRUE(healthAnswers200(addr_, token)) << "left as it was";
    }
  }
}

// Without lsof the listener on the port cannot be told to be a backend of
// ours: nothing is taken over, and as the port is held, nothing is started on
// it and nothing is sent there (no token of the data directory to whoever
// holds it). The earlier backend is left as it is; the owner moves the user on.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ProcTest, WithoutLsofNothingIsTakenOver) {
  ::setenv("ZB_LOG_REQUESTS", "1", 1);  // the earlier backend logs every request it gets
  auto earlier = make(config());
  Status a = earlier->Start();
  ::unsetenv("ZB_LOG_REQUESTS");
  ASSERT_TRUE(a.Running) << a.LastError;
  const std::size_t requestsBefore = count(readFile(logPath()), "zb: GET ");
  ASSERT_GT(requestsBefore, 0u) << "its ready-wait's health requests are logged";

  TempDir emptyPath;
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", emptyPath.path().c_str(), 1);
  auto p = make(config());
  Status b = p->Start();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(b.Running);
  EXPECT_EQ(b.LogPath, "") << "no program was started";
  EXPECT_NE(b.LastError.find("已被其他进程占用"), std::string::npos) << b.LastError;
  EXPECT_TRUE(p->PortForeign());
  EXPECT_FALSE(watchdogFor(std::to_string(a.PID))) << "no watchdog on the earlier backend alone";
  EXPECT_EQ(count(readFile(logPath()), "zb: GET "), requestsBefore) << "nothing was sent to the port";
  EXPECT_EQ(listeningLines(), 1);

  EXPECT_FALSE(p->Stop().Running);
  Status still = earlier->Status();
  EXPECT_TRUE(still.Running);
  EXPECT_EQ(still.PID, a.PID);
  EXPECT_TRUE(healthAnswers200(addr_, a.Token)) << "the earlier backend serves on";
}

// A program that takes the port while the backend starts (between the check
// and the backend's bind) makes the start fail; the port counts as held, so
// the owner moves the user on instead of cooling down on a port it cannot have.
TEST_F(ProcTest, APortTakenDuringTheStartIsHeldBySomeoneElse) {
  const std::string other = dir_.file("other");
  std::filesystem::create_directories(other);
  const std::string pidFile = dir_.file("other.pid");
  ProcConfig c = config({}, script("taken.sh", "#!/bin/sh\nsetsid '" ZB_BIN_PATH "' server -addr \"$3\" -data '" + other +
                                                   "' </dev/null >/dev/null 2>&1 &\necho $! > '" + pidFile +
                                                   "'\nwhile [ ! -s '" + other + "/token' ]; do sleep 0.05; done\nexit 1\n"));
  auto p = make(c);
  Status st = p->Start();
  EXPECT_FALSE(st.Running);
  EXPECT_TRUE(p->PortForeign()) << st.LastError;
  const pid_t holder = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(holder); }));

  auto again = make(config());
  EXPECT_TRUE(again->Start().Running) << "a free port again: a start as usual";
  EXPECT_FALSE(again->PortForeign());
}

TEST_F(ProcTest, BackendKilledFromOutsideIsNoticed) {
  auto p = make(config());
  Status st = p->Start();
  ASSERT_TRUE(st.Running) << st.LastError;
  // Taken while the backend runs, since no target is handed out once it is down.
  std::shared_ptr<const net::Backend> backend = p->TryTouchBackend();
  ASSERT_NE(backend, nullptr);
  ::kill(-static_cast<pid_t>(st.PID), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !p->Status().Running; }));
  EXPECT_TRUE(backend->retired()) << "retired when found dead";
  Status down = p->Status();
  EXPECT_EQ(down.PID, 0);
  EXPECT_EQ(down.Token, "");
  EXPECT_EQ(down.LastError, "") << "the last start succeeded";
  EXPECT_TRUE(eventually([&] { return !watchdogFor("-" + std::to_string(st.PID)); }));

  Status again = p->Start();
  ASSERT_TRUE(again.Running) << again.LastError;
  // A new pid shows that Start launched a process instead of returning the status of the dead one.
  EXPECT_NE(again.PID, st.PID);
}

TEST_F(ProcTest, ConcurrentStartsStartOneBackend) {
  auto p = make(config());
  Status a, b;
  // Either thread may get there first. Each writes its own Status, and a is read only after the
  // join.
  std::thread t([&] { a = p->Start(); });
  b = p->Start();
  t.join();
  ASSERT_TRUE(a.Running) << a.LastError;
  // Equality includes PID and token, so both callers were given the same backend.
  EXPECT_EQ(a, b);
  EXPECT_EQ(listeningLines(), 1);
}

// This process's threads, from /proc.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Starts run on a start pool: the loop and the pool's threads, as the manager has them.
class AsyncStartTest : public ProcTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pool_.Ready().ok()); }
  // A test that failed half-way leaves no wait behind for the pool's end to wait for.
  void TearDown() override {
    for (auto& p : procs_) (void)p->Stop();
  }
  // Spawns p's StartAsync on the pool's loop; the outcome comes in what it returns.
  net::SharedOutcome<Status>& startAsync(const std::shared_ptr<Proc>& p) {
    net::SharedOutcome<Status>& out = outcomes_.emplace_back();
    net::asio::co_spawn(pool_.Loop(), p->StartAsync(pool_.Runner()),
                        [&out](const std::exception_ptr&, Status st) { out.Set(std::move(st)); });
    return out;
  }

  std::deque<net::SharedOutcome<Status>> outcomes_;  // outlives the pool
  StartPool pool_{2};
};

// Forty backends slow to become ready (each waits for a file before it
// starts): their ready-waits run side by side on the one loop, with no
// thread of their own.
TEST_F(AsyncStartTest, ManyReadyWaitsShareTheLoop) {
  constexpr int kStarts = 40;
  const std::string go = dir_.file("go");
  const std::string bin = script("zb-slow", "#!/bin/sh\n: > \"$5/begun\"\nuntil [ -e '" + go +
                                                "' ]; do sleep 0.02; done\nexec '" ZB_BIN_PATH "' \"$@\"\n");
  // The reaper's thread (it starts with its first child) is there before the count.
  testing::startShell("exit 0", dir_.path()).ReapInBackground();
  std::vector<std::shared_ptr<Proc>> procs;
  std::vector<net::SharedOutcome<Status>*> outcomes;
  velmo::testing::PortBlock ports(kStarts);
  for (int i = 0; i < kStarts; ++i) {
    ProcConfig c = config({}, bin);
    c.Addr = ports.addr(i);
    c.DataDir = dir_.file("data-" + std::to_string(procs.size()));
    fs::create_directories(c.DataDir);
    procs.push_back(make(c, ProcTimings{.pollPeriod = 20ms, .terminationGrace = 300ms, .readyPoll = 20ms}));
  }
  const std::size_t before = threadCount() - pool_.Threads();
  for (auto& p : procs) outcomes.push_back(&startAsync(p));
  // A port of the block that another program took meanwhile (the machine is
  // shared) fails its start at once: that start is left out.
  auto outOfTheRace = [&](int i) { return outcomes[i]->Ready() && procs[i]->PortForeign(); };
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < kStarts; ++i)
      if (!fs::exists(procs[i]->Config().DataDir + "/begun") && !outOfTheRace(i)) return false;
    return true;
  }));
  for (auto& p : procs) EXPECT_FALSE(p->Status().Running) << "still waiting";
  EXPECT_LE(pool_.Threads(), 3u);
  EXPECT_LE(threadCount(), before + pool_.Threads()) << "the waits take no thread";

  testing::writeFile(go, "");
  int started = 0;
  for (int i = 0; i < kStarts; ++i) {
    Status st = outcomes[i]->WaitBlocking();
    if (outOfTheRace(i)) continue;
    ++started;
    EXPECT_TRUE(st.Running) << st.LastError;
    EXPECT_TRUE(procs[i]->Status().Running);
  }
  EXPECT_GT(started, kStarts / 2);
  EXPECT_LE(pool_.Threads(), 3u);
}

// Stop during an async ready-wait ends it at once (the wait's poll period and
// ready timeout are an hour), fails the start as cancelled and terminates
// the child; a Start joining the cancelled one takes the same outcome.
TEST_F(AsyncStartTest, StopEndsAReadyWaitAtOnce) {
  ProcConfig c = config({"ZB_NO_TOKEN=1"});
  c.ReadyTimeout = 1h;
  auto p = make(c, ProcTimings{.pollPeriod = 20ms, .terminationGrace = 300ms, .readyPoll = 1h});
  net::SharedOutcome<Status>& first = startAsync(p);
  ASSERT_TRUE(eventually([&] { return listeningLines() == 1; }));
  const pid_t pid = std::stoi(readFile(SpawnRecord(data_).Path()));  // "<pid> <start time>"
  net::SharedOutcome<Status>& joined = startAsync(p);

  net::SharedOutcome<Status> stopped;
  std::thread stopper([&] { stopped.Set(p->Stop()); });
  ASSERT_TRUE(eventually([&] { return first.Ready() && stopped.Ready(); })) << "the wait was not ended";
  stopper.join();
  Status st = first.WaitBlocking();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "zb server 启动已中止(进程被停止)");
  EXPECT_EQ(joined.WaitBlocking(), st);
  EXPECT_FALSE(stopped.WaitBlocking().Running);
  EXPECT_TRUE(eventually([&] { return !testing::groupExists(pid); })) << "the child is terminated";
}

// Retire does the same for an owner that drops the Proc: the wait ends, and
// later starts start nothing.
TEST_F(AsyncStartTest, RetireEndsAReadyWaitAndLaterStarts) {
  ProcConfig c = config({"ZB_NO_TOKEN=1"});
  c.ReadyTimeout = 1h;
  auto p = make(c, ProcTimings{.pollPeriod = 20ms, .terminationGrace = 300ms, .readyPoll = 1h});
  net::SharedOutcome<Status>& first = startAsync(p);
  ASSERT_TRUE(eventually([&] { return listeningLines() == 1; }));
  p->Retire();
  ASSERT_TRUE(eventually([&] { return first.Ready(); })) << "the wait was not ended";
  EXPECT_EQ(first.WaitBlocking().LastError, "zb server 启动已中止(进程被停止)");
  EXPECT_FALSE(p->Start().Running);
  EXPECT_EQ(listeningLines(), 1) << "nothing started after the retirement";
}

TEST_F(ProcTest, DroppedWhileRunningLetsTheWatchdogEndTheBackend) {
  // Not created through make(), whose extra reference would keep the Proc alive after the reset
  // below. Stop is not called here, so ending the group is left to the watchdog.
  auto p = NewProc(config(), clock_, kFast);
  Status st = p->Start();
  ASSERT_TRUE(st.Running) << st.LastError;
  p.reset();
  EXPECT_TRUE(eventually([&] { return !testing::groupExists(static_cast<pid_t>(st.PID)); }));
}

TEST_F(ProcTest, StartFailures) {
  struct Case {
    std::string bin;
    std::string dataDir;
    std::string lastError;
  };
  // A bare name found only through a relative PATH entry is not started: the
  // readiness check refuses such a hit too, and both must agree.
  std::filesystem::create_directories(dir_.file("rel"));
  // A copy of the working binary, so this case can fail only because of how the name was looked
  // up, not because the file could not run.
  std::filesystem::copy_file(ZB_BIN_PATH, dir_.file("rel/zb-rel"));
  // Relative to the current directory, and put in front of PATH below, so a lookup that accepted
  // relative entries would find the program there first.
  const std::string relDir = std::filesystem::relative(dir_.file("rel")).string();
  const std::string notOnPath = ": executable file not found in $PATH";
  const Case cases[] = {
      {dir_.file("no-such-zb"), data_, "start " + dir_.file("no-such-zb") + ": No such file or directory"},
      {"no-such-zb-on-path", data_, "start no-such-zb-on-path" + notOnPath},
      {"zb-rel", data_, "start zb-rel" + notOnPath},
      {ZB_BIN_PATH, dir_.file("absent"), "open " + dir_.file("absent") + "/server.log: No such file or directory"},
  };
  // The saved copy restores PATH after the loop. The checks inside are EXPECT, so a failing case
  // does not skip the restore.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (relDir + ":" + path).c_str(), 1);
  for (const auto& c : cases) {
    ProcConfig cfg = config();
    cfg.ZbBin = c.bin;
    // A missing data directory is not created by Start; opening the log in it is what fails,
    // although the binary is fine.
    cfg.DataDir = c.dataDir;
    Status st = make(cfg)->Start();
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.LastError, c.lastError);
  }
  ::setenv("PATH", path.c_str(), 1);
}

// With descriptors for the backend's spawn but not for its watchdog's pipe,
// the start fails: no backend may run unguarded, as it would outlive a
// gateway that dies. The spawned backend is ended at once (the fixture
// checks that no child is left).
TEST_F(ProcTest, ABackendWhoseWatchdogCannotStartIsNotLeftRunning) {
#ifdef VELMO_ASAN
  GTEST_SKIP() << "needs a build without sanitizers: their checks need descriptors of their own";
#endif
  auto p = make(config());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit few = old;
  // Two more: the take-over lookup's pipe and the port probe pass, the log
  // file takes one, and the watchdog's pipe, which needs two, finds one.
  few.rlim_cur = static_cast<rlim_t>(lowestFree + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  Status st = p->Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "无法启动看护进程: pipe: Too many open files");
  EXPECT_EQ(p->TryTouchBackend(), nullptr);

  Status again = p->Start();
  EXPECT_TRUE(again.Running) << "descriptors back: a start as usual; " << again.LastError;
}

TEST_F(ProcTest, BackendEnvironment) {
  // Records its environment and exits.
  ProcConfig c = config({"A=1", "VELMO_PROC_TEST=extra", "A=2"},
                        script("env.sh", "#!/bin/sh\nenv > \"$5/env.txt\"\n"));
  // Competes with the inherited PLX_HOME set below; the configured value has to win.
  c.PlxHome = "/plx/home";
  ::setenv("PLX_HOME", "/inherited", 1);
  ::setenv("VELMO_PROC_TEST", "inherited", 1);
  // The script exits without listening, so a failed start is the expected result and its env.txt
  // is the real output of this test.
  EXPECT_EQ(make(c)->Start().LastError, "zb server 进程已退出(详见 " + logPath() + ")");
  std::string env = readFile(data_ + "/env.txt");
  ::unsetenv("PLX_HOME");
  ::unsetenv("VELMO_PROC_TEST");
  // The line feeds on both sides make this match a whole line, so a longer name ending in PLX_HOME
  // or a longer value does not count.
  EXPECT_NE(env.find("\nPLX_HOME=/plx/home\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("/inherited"), std::string::npos);
  EXPECT_NE(env.find("\nA=2\n"), std::string::npos);
  EXPECT_EQ(env.find("A=1"), std::string::npos);
  EXPECT_NE(env.find("VELMO_PROC_TEST=extra"), std::string::npos);
  EXPECT_EQ(env.find("VELMO_PROC_TEST=inherited"), std::string::npos);
}

TEST(BackendEnv, OrderAndLastOccurrence) {
  ::setenv("PLX_HOME", "/inherited", 1);
  std::size_t own = 0;
  for (char** e = environ; *e; ++e) ++own;
  EXPECT_EQ(backendEnv("", {}).size(), own) << "inherited unchanged";

  auto withHome = backendEnv("/home/u", {});
  EXPECT_EQ(withHome.size(), own) << "PLX_HOME replaced in place";
  EXPECT_EQ(std::count(withHome.begin(), withHome.end(), "PLX_HOME=/home/u"), 1);

  auto extra = backendEnv("/home/u", {"PLX_HOME=/extra", "B=1", "B=", "C=x=y"}, "/t");
  EXPECT_EQ(std::count(extra.begin(), extra.end(), "PLX_HOME=/extra"), 1);
  EXPECT_EQ(std::count(extra.begin(), extra.end(), "PLX_HOME=/home/u"), 0);
  EXPECT_EQ(std::count(extra.begin(), extra.end(), "TMPDIR=/t"), 1);
  EXPECT_EQ(extra.at(extra.size() - 2), "B=");
  EXPECT_EQ(extra.back(), "C=x=y");
  ::unsetenv("PLX_HOME");
}

// The gateway's secrets and the service manager's sockets never reach a
// backend, whatever else it inherits; a backend's own extra entries still do.
TEST(BackendEnv, GatewaySecretsLeftOut) {
  const char* secrets[] = {"VELMO_ADMIN_TOKEN",  "VELMO_WEBHOOK_SECRET", "SSO_CLIENT_SECRET",
                           "VELMO_SESSIONS_REDIS", "VELMO_SESSIONS_REDIS_PASSWORD", "VELMO_PROXY_SECRET",
                           "NOTIFY_SOCKET",      "LISTEN_FDS"};
  for (const char* name : secrets) ::setenv(name, "s3cret", 1);
  ::setenv("VELMO_PROC_TEST_PLAIN", "kept", 1);
  for (const auto& env : {backendEnv("", {}), backendEnv("/h", {"X=1"}, "/t")}) {
    for (const auto& kv : env) {
      EXPECT_EQ(kv.find("s3cret"), std::string::npos) << kv;
    }
    EXPECT_EQ(std::count(env.begin(), env.end(), "VELMO_PROC_TEST_PLAIN=kept"), 1);
  }
  for (const char* name : secrets) ::unsetenv(name);
  ::unsetenv("VELMO_PROC_TEST_PLAIN");
}

TEST(NewProc, ReadyTimeoutDefault) {
  // Zero and negative both count as not given and become 8s; a positive value such as 15s is kept.
  for (Duration given : {Duration(0), Duration(-1s)}) {
    ProcConfig c;
    c.ReadyTimeout = given;
    EXPECT_EQ(NewProc(c)->Config().ReadyTimeout, 8s);
  }
  ProcConfig c;
  c.ReadyTimeout = 15s;
  EXPECT_EQ(NewProc(c)->Config().ReadyTimeout, 15s);
}

TEST(Status, JsonForm) {
  Status st{.Running = true,
            .Addr = "127.0.0.1:17400",
            .DataDir = "/d/<u>",
            .Token = "t&",
            .PID = 42,
            .LastError = "",
            .LogPath = "/d/server.log",
            .Tunnels = 3};
  EXPECT_EQ(st.Json(),
            R"({"running":true,"addr":"127.0.0.1:17400","dataDir":"/d/\u003cu\u003e","token":"t\u0026","pid":42,)"
            R"("lastError":"","logPath":"/d/server.log","tunnels":3})");
  EXPECT_EQ(Status{}.Json(), R"({"running":false,"addr":"","dataDir":"","token":"","pid":0,"lastError":"","logPath":"","tunnels":0})");
}

// Runs as a separate process for ProcWatchdog.KillingTheGatewayEndsItsBackends:
// it starts a backend (with a child of its own) and waits to be killed.
TEST(ProcWatchdogHelper, OwnsABackend) {
  const char* dir = std::getenv("VELMO_PROC_HELPER_DIR");
  // In an ordinary run of the test binary the variable is absent, and without this skip the
  // endless wait below would hang the run.
  if (!dir) GTEST_SKIP() << "only runs as a helper process";
  ProcConfig c;
  c.ZbBin = ZB_BIN_PATH;
  // Must be set whenever the directory variable is; the parent test sets both.
  c.Addr = std::getenv("VELMO_PROC_HELPER_ADDR");
  c.DataDir = std::string(dir) + "/data";
  c.ExtraEnv = {"ZB_SPAWN_CHILD=1"};
  // Default clock and timings, so the parent test observes the watchdog at its real pace.
  auto p = NewProc(c);
  Status st = p->Start();
  std::string out = st.Running ? std::to_string(st.PID) : "failed: " + st.LastError;
  testing::writeFile(std::string(dir) + "/pid.tmp", out);
  // The rename makes the complete file appear in one step, so the parent polling for it cannot
  // read a half-written pid.
  fs::rename(std::string(dir) + "/pid.tmp", std::string(dir) + "/pid");
  // pause returns after a handled signal, hence the loop. The Proc stays alive and Stop is not
  // reached, so after SIGKILL the watchdog is what remains to end the backend.
  for (;;) ::pause();
}

TEST(ProcWatchdog, KillingTheGatewayEndsItsBackends) {
  // Orphans of the helper (its backend, the backend's child, the watchdog)
  // become our children, so we can reap them and see them gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  fs::create_directories(dir.path() / "data");
  SpawnOptions opts;
  // The same test binary again, narrowed by the filter to the helper test.
  opts.program = "/proc/self/exe";
  opts.args = {"--gtest_filter=ProcWatchdogHelper.OwnsABackend"};
  std::vector<std::string> env;
  // The helper gets a copy of the current environment plus the two variables that switch it on.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VELMO_PROC_HELPER_DIR=" + dir.path().string());
  env.push_back("VELMO_PROC_HELPER_ADDR=" + testing::freeAddr());
  opts.env = env;
  opts.stderrFd = 2;
  opts.attr = childProcAttr();
  auto helper = ChildProcess::Spawn(opts);
  ASSERT_TRUE(helper) << helper.error().Text();
  // Ends the helper if one of the assertions below returns early.
  testing::KillOnExit guard(*helper);

  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "pid"); }, 60s));
  std::string out = readFile((dir.path() / "pid").string());
  // The file holds either a pid or a failure text; this has to be ruled out first, because stoi
  // would throw on the text.
  ASSERT_EQ(out.find("failed"), std::string::npos) << out;
  pid_t backend = std::stoi(out);
  std::smatch m;
  // A named string, because the match results point into it and are read after the search.
  std::string log = readFile((dir.path() / "data/server.log").string());
  ASSERT_TRUE(std::regex_search(log, m, std::regex("child ([0-9]+)"))) << log;
  pid_t grandchild = std::stoi(m[1]);
  // Sharing the backend's group is what puts the grandchild within reach of a signal to that
  // group.
  EXPECT_EQ(::getpgid(grandchild), backend);

  // SIGKILL cannot be caught, so the helper gets no chance to stop its backend itself.
  helper->Signal(SIGKILL, false);
  helper->Wait();
  EXPECT_TRUE(eventually(
      [&] {
        // Reaping belongs inside the poll: orphans that have exited but were not waited for still
        // keep their group in the process table.
        testing::reapTerminatedChildren();
        return !testing::groupExists(backend);
      },
      2s))
      << "the watchdog terminates the backend's whole group";
  // The watchdog itself ends after its pause; then nothing is left.
  EXPECT_TRUE(eventually([&] {
    testing::reapTerminatedChildren();
    return testing::childrenOf(::getpid()).empty();
  }));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace velmo::zbserver
