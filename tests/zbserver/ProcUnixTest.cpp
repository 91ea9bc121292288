#include "zbserver/ProcUnix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace velmo::zbserver {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;
using testing::startShell;
using testing::TempDir;

// A group member that writes "TERM" to the file "member" when it gets SIGTERM
// and then exits, and exits quietly on SIGUSR1; the script goes on once the
// member is set up. Members always end through their traps, so that their own
// children are reaped and nothing is left to init.
// kStubbornGroup: the leader ignores SIGTERM, reaps the member and keeps
// running (so only SIGKILL ends it). "ready" appears once both are set up.
#define MEMBER                                                                   \
  "sh -c 'trap \"echo TERM > member; exit 0\" TERM; trap \"exit 0\" USR1; echo > mready; " \
  "while :; do sleep 0.05; done' & "                                             \
  "until [ -e mready ]; do sleep 0.01; done; "
constexpr const char* kStubbornGroup = MEMBER "trap '' TERM; echo > ready; wait; exec sleep 1000";

bool fileExists(const TempDir& d, const char* name) { return std::filesystem::exists(d.path() / name); }

TEST(Alive, TellsExistingFromGone) {
  EXPECT_TRUE(alive(::getpid()));
  EXPECT_FALSE(alive(0));
  EXPECT_FALSE(alive(-1));

  TempDir dir;
  ChildProcess c = startShell("exit 0", dir.path());
  pid_t pid = c.Pid();
  ASSERT_TRUE(eventually([&] { return c.Terminated(); }));
  EXPECT_TRUE(alive(pid)) << "an unreaped child still counts as alive";
  c.Wait();
  EXPECT_FALSE(alive(pid));
}

TEST(WaitExit, ZeroLimitTestsOnce) {
  TempDir dir;
  ChildProcess c = startShell("exec sleep 1000", dir.path());
  testing::KillOnExit cGuard(c);
  EXPECT_TRUE(waitExit(c.Pid(), 0ns));
  EXPECT_TRUE(waitExit(c.Pid(), -1s));
  c.Signal(SIGKILL, false);
  pid_t pid = c.Pid();
  c.Wait();
  EXPECT_FALSE(waitExit(pid, 0ns));
}

TEST(WaitExit, ReturnsWhenTheProcessIsGoneNotAtTheLimit) {
  TempDir dir;
  ChildProcess c = startShell("sleep 0.2", dir.path());
  pid_t pid = c.Pid();
  c.ReapInBackground();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitExit(pid, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(KillProcTree, GroupEndingAtTermGetsNoKill) {
  TempDir dir;
  // On SIGTERM the leader reaps its member (also terminated) and exits with 7.
  ChildProcess c = startShell("sleep 1000 & trap 'wait; exit 7' TERM; echo > ready; wait", dir.path());
  testing::KillOnExit cGuard(c);
  ASSERT_TRUE(eventually([&] { return fileExists(dir, "ready"); }));
  pid_t pid = c.Pid();
  int status = -1;
  std::thread reaper([&] { status = c.Wait(); });  // gone means reaped, for a child of ours

  auto t0 = std::chrono::steady_clock::now();
  killProcTree(pid, true, ProcTimings{.terminationGrace = 60s});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "returns once the leader is gone, not after the grace";
  reaper.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(KillProcTree, GroupWhoseLeaderIgnoresTermGetsKilled) {
  TempDir dir;
  ChildProcess c = startShell(kStubbornGroup, dir.path());
  testing::KillOnExit cGuard(c);
  ASSERT_TRUE(eventually([&] { return fileExists(dir, "ready"); }));
  std::thread reaper([&] { EXPECT_TRUE(eventually([&] { return fileExists(dir, "member"); })); });
  killProcTree(c.Pid(), true, ProcTimings{.terminationGrace = 300ms});
  reaper.join();
  EXPECT_EQ(readFile(dir.file("member")), "TERM\n") << "every member of the group gets SIGTERM";
  int status = c.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(KillProcTree, SingleProcessLeavesTheRestOfItsGroupAlone) {
  TempDir dir;
  // The leader records its SIGTERM, then ends its member with SIGUSR1 itself:
  // a "member" file would mean the member got a SIGTERM from us.
  ChildProcess c = startShell(
      MEMBER "m=$!; trap 'echo TERM > leader; kill -USR1 $m; wait; exit 0' TERM; echo > ready; wait",
      dir.path());
  testing::KillOnExit cGuard(c);
  ASSERT_TRUE(eventually([&] { return fileExists(dir, "ready"); }));
  // Taken before the reaper runs: Wait clears it, and a pid of 0 would signal our own group.
  const pid_t pid = c.Pid();
  std::thread reaper([&] { c.Wait(); });
  killProcTree(pid, false);
  reaper.join();
  EXPECT_EQ(readFile(dir.file("leader")), "TERM\n");
  EXPECT_FALSE(fileExists(dir, "member"));
}

TEST(Watchdog, ScriptText) {
  EXPECT_EQ(watchdogScript("-42"),
            "read x || true; kill -TERM -42 2>/dev/null; sleep 1; kill -KILL -42 2>/dev/null; exit 0");
  EXPECT_EQ(watchdogScript("42", 250ms),
            "read x || true; kill -TERM 42 2>/dev/null; sleep 0.250; kill -KILL 42 2>/dev/null; exit 0");
}

// With a boxed backend's cgroups the watchdog removes them once emptied; a
// directory's name reaches the shell as one word, whatever it holds.
TEST(Watchdog, RemovesTheCgroupsItEmptied) {
  const std::string script = watchdogScript("-42", 1s, {"/cg/zb-1", "/cg/it's here", "/cg"});
  EXPECT_EQ(script, "read x || true; kill -TERM -42 2>/dev/null; sleep 1; kill -KILL -42 2>/dev/null; "
                    "sleep 0.1; rmdir '/cg/zb-1' '/cg/it'\\''s here' '/cg' 2>/dev/null; "
                    "sleep 0.2; rmdir '/cg/zb-1' '/cg/it'\\''s here' '/cg' 2>/dev/null; exit 0");
  TempDir dir;
  const std::string odd = dir.file("it's here");
  std::filesystem::create_directories(odd + "/leaf");
  ChildProcess sh = startShell(watchdogScript("999999999", 0s, {odd + "/leaf", odd}).substr(std::string("read x || true; ").size()),
                               dir.path());
  EXPECT_EQ(sh.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(odd)) << "the leaf, then its parent";
}

TEST(Watchdog, FiresAtItsTargetGroupWhenTheWriteEndCloses) {
  TempDir dir;
  ChildProcess target = startShell(kStubbornGroup, dir.path());
  testing::KillOnExit targetGuard(target);
  ASSERT_TRUE(eventually([&] { return fileExists(dir, "ready"); }));
  auto started = startWatchdog(target.Pid(), true, ProcTimings{.watchdogPause = 200ms});
  ASSERT_TRUE(started) << started.error().Text();
  Watchdog wd = std::move(*started);
  EXPECT_NE(::getpgid(wd.watch.Pid()), ::getpgid(0)) << "the watchdog has a process group of its own";

  // A child started after the watchdog must not hold the pipe either.
  ChildProcess other = startShell("exec sleep 1000", dir.path());
  testing::KillOnExit otherGuard(other);
  std::string proc = "/proc/" + std::to_string(other.Pid());
  ASSERT_TRUE(eventually([&] { return readFile(proc + "/comm") == "sleep\n"; }));  // past the shell
  std::size_t fds = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(proc + "/fd")) ++fds;
  EXPECT_EQ(fds, 3u) << "a child gets standard input, output and error only";

  wd.watchW.reset();
  int wdStatus = wd.watch.Wait();
  ASSERT_TRUE(WIFEXITED(wdStatus));
  EXPECT_EQ(WEXITSTATUS(wdStatus), 0);
  EXPECT_EQ(readFile(dir.file("member")), "TERM\n");
  int status = target.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_TRUE(alive(other.Pid())) << "only the target group is signalled";
  other.Signal(SIGKILL, false);
  other.Wait();
}

TEST(Watchdog, SingleTargetSignalsOnlyThatProcess) {
  TempDir dir;
  ChildProcess target = startShell(
      MEMBER "m=$!; trap 'echo TERM > leader; kill -USR1 $m; wait; exit 0' TERM; echo > ready; wait",
      dir.path());
  testing::KillOnExit targetGuard(target);
  ASSERT_TRUE(eventually([&] { return fileExists(dir, "ready"); }));
  auto started = startWatchdog(target.Pid(), false, ProcTimings{.watchdogPause = 100ms});
  ASSERT_TRUE(started) << started.error().Text();
  Watchdog wd = std::move(*started);
  wd.watchW.reset();
  int status = target.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(readFile(dir.file("leader")), "TERM\n");
  EXPECT_FALSE(fileExists(dir, "member"));
  wd.watch.Wait();
}

TEST(Watchdog, EndKillsAndReapsIt) {
  TempDir dir;
  ChildProcess target = startShell("exec sleep 1000", dir.path());
  testing::KillOnExit targetGuard(target);
  auto started = startWatchdog(target.Pid(), true);
  ASSERT_TRUE(started) << started.error().Text();
  Watchdog wd = std::move(*started);
  pid_t wpid = wd.watch.Pid();
  target.Signal(SIGKILL, false);
  target.Wait();
  wd.End();
  EXPECT_FALSE(wd);
  EXPECT_TRUE(eventually([&] { return !testing::processExists(wpid) && !testing::groupExists(wpid); }));
}

// A successor gateway guards the target now: the old watchdog goes without
// firing, and the target keeps running.
TEST(Watchdog, DisarmEndsItWithoutFiring) {
  TempDir dir;
  ChildProcess target = startShell(kStubbornGroup, dir.path());
  testing::KillOnExit targetGuard(target);
  ASSERT_TRUE(eventually([&] { return fileExists(dir, "ready"); }));
  auto started = startWatchdog(target.Pid(), true, ProcTimings{.watchdogPause = 50ms});
  ASSERT_TRUE(started) << started.error().Text();
  Watchdog wd = std::move(*started);
  const pid_t wpid = wd.watch.Pid();
  wd.Disarm();
  EXPECT_FALSE(wd);
  EXPECT_FALSE(wd.watchW);
  EXPECT_FALSE(testing::processExists(wpid)) << "gone, and reaped, by the time Disarm returns";
  EXPECT_TRUE(alive(target.Pid()));
  EXPECT_FALSE(fileExists(dir, "member")) << "no member of the target group got a signal";
}

// Descriptors passed to a child arrive as 3, 4, … in order, and nothing else
// does (the copies made on the way included).
TEST(Spawn, PassesDescriptorsInOrderAndNothingElse) {
  int a[2];
  int b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  UniqueFd aR(a[0]), aW(a[1]), bR(b[0]), bW(b[1]);
  SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "echo one >&3; echo two >&4; for f in 5 6 7 8; do [ -e /proc/$$/fd/$f ] && echo leak$f >&3; done; true"};
  opts.passFds = {aW.get(), bW.get()};
  auto child = ChildProcess::Spawn(opts);
  ASSERT_TRUE(child) << child.error().Text();
  aW.reset();
  bW.reset();
  int st = child->Wait();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  auto drain = [](int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  EXPECT_EQ(drain(aR.get()), "one\n");
  EXPECT_EQ(drain(bR.get()), "two\n");
}

class ListenerPID : public ::testing::Test {
 protected:
  // Binds 127.0.0.1 on an ephemeral port; listens when asked.
  int bindPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int fd_ = -1;
};

TEST_F(ListenerPID, FindsTheListeningProcess) {
  int port = bindPort(true);
  EXPECT_EQ(listenerPID("127.0.0.1:" + std::to_string(port)), ::getpid());
  EXPECT_EQ(listenerPID(std::to_string(port)), ::getpid()) << "an address without a colon is the port";
}

TEST_F(ListenerPID, ZeroWithoutListenerOrWithoutLsof) {
  int port = bindPort(false);  // bound, not listening
  EXPECT_EQ(listenerPID("127.0.0.1:" + std::to_string(port)), 0);
  EXPECT_EQ(listenerPID("127.0.0.1:notaport"), 0);

  ::close(fd_);
  fd_ = -1;
  port = bindPort(true);
  TempDir empty;
  std::string oldPath = ::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  pid_t got = listenerPID("127.0.0.1:" + std::to_string(port));
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace velmo::zbserver
