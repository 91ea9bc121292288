// A backend's cgroup on this host: limits, membership, killing, OOM and
// removal. Each test runs with the layout found here, and again with only its
// v1 hierarchies and with only its v2 one, so that every way of limiting and
// killing that a host may offer is taken where this host has it.
#include "zbserver/sandbox/BackendCgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "CgroupTestKit.h"
#include "support/TempDir.h"
#include "zbserver/sandbox/CgroupFiles.h"

namespace velmo::zbserver::sandbox {
namespace {

using velmo::testing::TempDir;
using Where = CgroupLayout::Where;
using zbserver::testing::JoinedChild;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Which hierarchies the layout under test gets to see; the last two hide the mounts of the other
// version.
enum class Hierarchies { Found, V1Only, V2Only };

// Names each run in the test's output; gtest takes letters, digits and underscores here.
std::string nameOf(const ::testing::TestParamInfo<Hierarchies>& p) {
  switch (p.param) {
    case Hierarchies::Found: return "Found";
    case Hierarchies::V1Only: return "V1Only";
    case Hierarchies::V2Only: return "V2Only";
  }
  return "";
}

// mountinfo without the cgroup mounts of one version.
std::string withoutMounts(const std::string& mountinfo, const std::string& fstype) {
  std::string out;
  std::size_t i = 0;
  while (i < mountinfo.size()) {
    std::size_t nl = mountinfo.find('\n', i);
    if (nl == std::string::npos) nl = mountinfo.size();
    std::string line = mountinfo.substr(i, nl - i);
    // In mountinfo the file system type follows a lone "-". The space after the type matters: " -
    // cgroup " drops the v1 mounts but does not match " - cgroup2 ".
    if (line.find(" - " + fstype + " ") == std::string::npos) out += line + "\n";
    i = nl + 1;
  }
  return out;
}

std::string content(const std::string& path) {
  Result<std::string> s = ReadCgroupFile(path);
  // A failed read comes back as text in angle brackets, so the comparison around it fails and
  // shows the reason.
  if (!s) return "<" + s.error().Text() + ">";
  while (!s->empty() && s->back() == '\n') s->pop_back();
  return *s;
}

// Writes "<a> <b>\n" with system calls only, for a forked child.
void writeTwo(int fd, int a, int b) {
  // Two numbers of up to ten digits, each with a separator, take at most 22 bytes.
  char buf[32];
  int n = 0;
  for (int v : {a, b}) {
    char digits[12];
    int k = 0;
    // Digits come out last first, 35 as '5', '3', and the loop below turns them round. do-while
    // lets 0 print as "0"; v must not be negative.
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (k > 0) buf[n++] = digits[--k];
    buf[n++] = ' ';
  }
  // Replaces the last separator, so 3 and 11 give "3 11\n".
  buf[n - 1] = '\n';
  (void)!::write(fd, buf, static_cast<std::size_t>(n));
}

// Each test gets a layout for a data root of its own. create() notes the names it is given, and
// TearDown goes through them to remove what the test left behind, so a cgroup made any other way
// has to be removed by the test itself.
class BackendCgroupTest : public ::testing::TestWithParam<Hierarchies> {
 protected:
  void SetUp() override {
    layout_ = layoutFor(tmp_.path().string());
    // A skip leaves out the test body but not TearDown, so RemoveParents() is called on an
    // unusable layout too and must report no error.
    if (!layout_.Usable()) GTEST_SKIP() << "no writable cgroup hierarchy of this kind here (" << layout_.Describe() << ")";
  }
  // The layout of this test's kind for a data root.
  static CgroupLayout layoutFor(const std::string& root) {
    if (GetParam() == Hierarchies::Found) return CgroupLayout::Detect(root);
    Result<std::string> mi = ReadCgroupFile("/proc/self/mountinfo");
    Result<std::string> self = ReadCgroupFile("/proc/self/cgroup");
    if (!mi || !self) return {};
    // The version named here is the one taken away: V1Only drops the "cgroup2" mounts.
    return CgroupLayout::FromProcTexts(withoutMounts(*mi, GetParam() == Hierarchies::V1Only ? "cgroup2" : "cgroup"),
                                       *self, root);
  }
  void TearDown() override {
    // Whatever a failed test left inside is killed; no directory stays behind.
    for (const std::string& name : names_) {
      // Opening by name also reaches a cgroup whose object was released or destroyed in the test;
      // one that is already gone fails to open and is passed over.
      if (Result<BackendCgroup> cg = BackendCgroup::Open(layout_, name)) {
        // Remove() returns an error value that is false on success, as KillAll() and
        // RemoveParents() do.
        EXPECT_FALSE(cg->Remove()) << name;
      }
    }
    // Must come after the loop, since a cgroup directory with child cgroups cannot be removed.
    EXPECT_FALSE(layout_.RemoveParents());
  }

  BackendCgroup create(const std::string& name, const ResourceLimits& limits = {}) {
    // Noted before Create, so that TearDown also looks for what a failed attempt may have left.
    names_.push_back(name);
    Result<BackendCgroup> cg = BackendCgroup::Create(layout_, name, limits);
    EXPECT_TRUE(cg) << cg.error().Text();
    // The EXPECT above does not end the test, so callers check the returned object before using
    // it.
    return cg ? std::move(*cg) : BackendCgroup();
  }
  // Why a test of a controller's limit cannot run here; empty when it can.
  std::string lacks(std::string_view controller) const {
    if (layout_.Controller(controller) != Where::None) return "";
    return "no " + std::string(controller) + " cgroup here (" + layout_.Describe() + ")";
  }
  // The directory of the hierarchy where a controller's limit goes.
  std::string dirFor(const BackendCgroup& cg, std::string_view controller) const {
    // Call this when the controller is in use: whatever is not V2 is looked up as v1.
    const std::string& base = layout_.Controller(controller) == Where::V2 ? layout_.V2()->Dir
                                                                            : layout_.V1(controller)->Dir;
    for (const std::string& d : cg.Dirs()) {
      // The slash keeps a base such as ".../cpu" from matching a directory below ".../cpuset".
      if (d.rfind(base + "/", 0) == 0) return d;
    }
    return "";
  }

  TempDir tmp_;
  CgroupLayout layout_;
  std::vector<std::string> names_;
};

TEST_P(BackendCgroupTest, CreateWritesTheLimitsAndReportsThoseItCannot) {
  // 32 MiB, 64 tasks and 1.5 CPUs. Each limit either shows in the kernel's files or is listed in
  // Unapplied(); the lists are compared in order: memory, tasks, cpu.
  BackendCgroup cg = create("zb-17400", {32 * kMiB, 64, 1.5});
  ASSERT_TRUE(cg);
  std::vector<std::string> expectUnapplied;
  switch (layout_.Controller("memory")) {
    case Where::V2:
      EXPECT_EQ(content(dirFor(cg, "memory") + "/memory.max"), "33554432");
      // The kernel offers this file when it accounts for swap; 0 then keeps the backend from
      // moving past its memory limit into swap.
      if (PathExists(dirFor(cg, "memory") + "/memory.swap.max")) {
        EXPECT_EQ(content(dirFor(cg, "memory") + "/memory.swap.max"), "0");
      }
      // Makes the kernel end the whole cgroup on an OOM instead of a single process in it.
      EXPECT_EQ(content(dirFor(cg, "memory") + "/memory.oom.group"), "1");
      break;
    case Where::V1:
      EXPECT_EQ(content(dirFor(cg, "memory") + "/memory.limit_in_bytes"), "33554432");
      if (PathExists(dirFor(cg, "memory") + "/memory.memsw.limit_in_bytes")) {
        // memsw counts memory and swap together, so a value equal to the memory limit leaves no
        // room for swap.
        EXPECT_EQ(content(dirFor(cg, "memory") + "/memory.memsw.limit_in_bytes"), "33554432");
      }
      break;
    case Where::None: expectUnapplied.push_back("memory: no memory cgroup in use"); break;
  }
  if (layout_.Controller("pids") == Where::None) {
    expectUnapplied.push_back("tasks: no pids cgroup in use");
  } else {
    EXPECT_EQ(content(dirFor(cg, "pids") + "/pids.max"), "64");
  }
  switch (layout_.Controller("cpu")) {
    // Quota, then period, in microseconds: 1.5 CPUs times 100000 is 150000.
    case Where::V2: EXPECT_EQ(content(dirFor(cg, "cpu") + "/cpu.max"), "150000 100000"); break;
    case Where::V1:
      EXPECT_EQ(content(dirFor(cg, "cpu") + "/cpu.cfs_period_us"), "100000");
      EXPECT_EQ(content(dirFor(cg, "cpu") + "/cpu.cfs_quota_us"), "150000");
      break;
    case Where::None: expectUnapplied.push_back("cpu: no cpu cgroup in use"); break;
  }
  EXPECT_EQ(cg.Unapplied(), expectUnapplied);
  // One directory per hierarchy, each below the parent named after the data root.
  for (const std::string& f : cg.ProcsFiles()) {
    EXPECT_TRUE(PathExists(f)) << f;
    EXPECT_NE(f.find("/" + layout_.ParentName() + "/zb-17400/cgroup.procs"), std::string::npos) << f;
  }
  EXPECT_EQ(cg.ProcsFiles().size(), cg.Dirs().size());
  EXPECT_EQ(cg.Name(), "zb-17400");
}

TEST_P(BackendCgroupTest, AnEmptyLeftoverIsReusedOneInUseIsNot) {
  {
    BackendCgroup first = create("zb-17400", {32 * kMiB, 64, 1.5});
    ASSERT_TRUE(first);
    // Without this the destructor would remove the empty cgroup at the end of the scope, and there
    // would be nothing to reuse.
    first.Release();  // as after a gateway that died
  }
  // Larger and then no limits over the old ones (v1 keeps memory+swap never below memory).
  BackendCgroup again = create("zb-17400", {64 * kMiB, 0, 0});
  ASSERT_TRUE(again);
  // The v1 kernel interface refuses a memory limit above the memory+swap limit, so going from 32
  // to 64 MiB has to raise memsw first.
  if (layout_.Controller("memory") == Where::V1) {
    EXPECT_EQ(content(dirFor(again, "memory") + "/memory.limit_in_bytes"), "67108864");
    if (PathExists(dirFor(again, "memory") + "/memory.memsw.limit_in_bytes")) {
      EXPECT_EQ(content(dirFor(again, "memory") + "/memory.memsw.limit_in_bytes"), "67108864");
    }
  } else if (layout_.Controller("memory") == Where::V2) {
    EXPECT_EQ(content(dirFor(again, "memory") + "/memory.max"), "67108864");
  }
  if (layout_.Controller("pids") != Where::None) {
    // A limit of 0 stands for none and must overwrite the old 64, not leave it in force.
    EXPECT_EQ(content(dirFor(again, "pids") + "/pids.max"), "max");
  }
  if (layout_.Controller("cpu") == Where::V1) {
    // v1 writes "no quota" as -1; v2 writes "max" and keeps the period beside it.
    EXPECT_EQ(content(dirFor(again, "cpu") + "/cpu.cfs_quota_us"), "-1");
  } else if (layout_.Controller("cpu") == Where::V2) {
    EXPECT_EQ(content(dirFor(again, "cpu") + "/cpu.max"), "max 100000");
  }

  JoinedChild child(again.ProcsFiles(), "echo ready >&3; exec sleep 1000");
  // The line shows that the child is running before Create is tried again; a cgroup still empty
  // would simply be reused.
  ASSERT_EQ(child.ReadLine(), "ready");
  again.Release();
  Result<BackendCgroup> busy = BackendCgroup::Create(layout_, "zb-17400", {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Kind(), ErrorKind::Conflict);
  // The refusal touched nothing: the process is still inside.
  Result<BackendCgroup> open = BackendCgroup::Open(layout_, "zb-17400");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_TRUE(open->Contains(child.Pid()));
  open->Release();
}

TEST_P(BackendCgroupTest, ContainsOnlyItsOwnProcesses) {
  BackendCgroup mine = create("zb-17400");
  BackendCgroup prefix = create("zb-1740");  // its path begins mine's
  ASSERT_TRUE(mine && prefix);
  JoinedChild a(mine.ProcsFiles(), "echo ready >&3; exec sleep 1000");
  JoinedChild b(prefix.ProcsFiles(), "echo ready >&3; exec sleep 1000");
  ASSERT_EQ(a.ReadLine(), "ready");
  ASSERT_EQ(b.ReadLine(), "ready");

  EXPECT_TRUE(mine.Contains(a.Pid()));
  EXPECT_FALSE(prefix.Contains(a.Pid()));
  EXPECT_TRUE(prefix.Contains(b.Pid()));
  EXPECT_FALSE(mine.Contains(b.Pid()));
  EXPECT_FALSE(mine.Contains(::getpid()));
  EXPECT_FALSE(mine.Contains(0));
  Result<std::vector<pid_t>> pids = mine.Pids();
  ASSERT_TRUE(pids);
  EXPECT_EQ(*pids, std::vector<pid_t>{a.Pid()});

  CgroupUsage u = mine.Usage();
  EXPECT_EQ(u.Tasks, 1u);
  if (layout_.Controller("memory") != Where::None) {
    EXPECT_TRUE(u.MemoryBytes.has_value());
  }
  // v2 counts CPU time in cpu.stat even where the cpu controller is not enabled, so the hierarchy
  // is asked about and not the controller.
  if (layout_.V2Usable()) {
    EXPECT_TRUE(u.CpuUsec.has_value());
  }

  // A successor gateway finds the same cgroup by its name.
  Result<BackendCgroup> reopened = BackendCgroup::Open(layout_, "zb-17400");
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_TRUE(reopened->Contains(a.Pid()));
  EXPECT_FALSE(reopened->Contains(b.Pid()));
  EXPECT_EQ(reopened->ProcsFiles(), mine.ProcsFiles());
  reopened->Release();
  EXPECT_FALSE(BackendCgroup::Open(layout_, "zb-17401"));
  // The name becomes a directory name, so one that climbs out of the parent is refused, as is an
  // empty one.
  EXPECT_FALSE(BackendCgroup::Create(layout_, "../zb", {}));
  EXPECT_EQ(BackendCgroup::Create(layout_, "", {}).error().Kind(), ErrorKind::BadRequest);
}

// What a process group kill misses: a new session that ignores SIGTERM, with
// children of its own and a loop that forks all the time.
TEST_P(BackendCgroupTest, KillAllEndsEveryProcessInside) {
  // Where pids can be limited, 128 tasks bound the forking loop below.
  BackendCgroup cg = create("zb-17400", {0, 128, 0});
  ASSERT_TRUE(cg);
  JoinedChild child(cg.ProcsFiles(), [](int out) {
    ::setsid();
    // An ignored signal stays ignored across fork and exec, so the shell and its children all
    // start out ignoring SIGTERM.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, nullptr);
    // The script reports on descriptor 3, whatever number out has.
    if (::dup2(out, 3) != 3) return 91;
    ::execl("/bin/sh", "sh", "-c",
            "trap '' TERM; sleep 1000 & sleep 1000 & sleep 1000 & echo ready >&3; while :; do /bin/true; done",
            static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_EQ(child.ReadLine(), "ready");
  Result<std::vector<pid_t>> before = cg.Pids();
  ASSERT_TRUE(before);
  // The shell and its three sleeps; a /bin/true may or may not be running at that moment.
  EXPECT_GE(before->size(), 4u);

  ASSERT_FALSE(cg.KillAll());
  Result<std::vector<pid_t>> after = cg.Pids();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << after->size() << " left";
  for (pid_t p : *before) EXPECT_FALSE(cg.Contains(p)) << p;
  int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Nothing inside: nothing to do.
  EXPECT_FALSE(cg.KillAll());
}

TEST_P(BackendCgroupTest, MemoryLimitEndsTheBackendAndIsCounted) {
  if (std::string why = lacks("memory"); !why.empty()) GTEST_SKIP() << why;
  BackendCgroup cg = create("zb-17400", {32 * kMiB, 0, 0});
  ASSERT_TRUE(cg);
  // Read before the hog starts, so that the 1 found later is known to come from it.
  Result<std::uint64_t> none = cg.OomKills();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0u);
  JoinedChild hog(cg.ProcsFiles(), [](int) {
    const std::size_t n = 256 * kMiB;
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 2;
    // Anonymous memory is charged when it is touched, so one byte is written in each 4096-byte
    // step; volatile keeps the writes from being optimised away. The 32 MiB limit is reached long
    // before the 256 MiB are through.
    for (std::size_t i = 0; i < n; i += 4096) static_cast<volatile char*>(p)[i] = 1;
    return 0;
  });
  int status = hog.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  Result<std::uint64_t> kills = cg.OomKills();
  ASSERT_TRUE(kills) << kills.error().Text();
  EXPECT_EQ(*kills, 1u);
}

TEST_P(BackendCgroupTest, TasksLimitMakesForkFail) {
  if (std::string why = lacks("pids"); !why.empty()) GTEST_SKIP() << why;
  BackendCgroup cg = create("zb-17400", {0, 4, 0});
  ASSERT_TRUE(cg);
  JoinedChild child(cg.ProcsFiles(), [](int out) {
    int made = 0, err = 0;
    for (int i = 0; i < 10; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        ::pause();
        ::_exit(0);
      }
      if (p < 0) {
        // Saved at once, before another call can change errno.
        err = errno;
        break;
      }
      ++made;
    }
    writeTwo(out, made, err);
    ::pause();
    return 0;
  });
  // The child itself is one of the four tasks.
  EXPECT_EQ(child.ReadLine(), "3 " + std::to_string(EAGAIN));
  // The forked children sit in pause() and would stay behind, so all are ended here.
  EXPECT_FALSE(cg.KillAll());
}

TEST_P(BackendCgroupTest, RemoveKillsWhatIsInsideAndLeavesNoDirectory) {
  BackendCgroup cg = create("zb-17400", {64 * kMiB, 64, 1});
  ASSERT_TRUE(cg);
  // Copied now, because cg holds nothing after Remove().
  const std::vector<std::string> dirs = cg.Dirs();
  JoinedChild child(cg.ProcsFiles(), "sleep 1000 & echo ready >&3; exec sleep 1000");
  ASSERT_EQ(child.ReadLine(), "ready");
  ASSERT_FALSE(cg.Remove());
  EXPECT_FALSE(cg);
  for (const std::string& d : dirs) EXPECT_FALSE(PathExists(d)) << d;
  int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(cg.Remove());  // nothing held: nothing to do
  EXPECT_FALSE(BackendCgroup::Open(layout_, "zb-17400"));
}

// The destructor is no stop: a backend handed to a successor keeps its cgroup.
TEST_P(BackendCgroupTest, DestructorRemovesOnlyEmptyCgroups) {
  std::vector<std::string> dirs;
  // Declared outside the scope so that the child outlives the object whose destructor is being
  // tested.
  std::optional<JoinedChild> child;
  {
    BackendCgroup cg = create("zb-17400");
    ASSERT_TRUE(cg);
    dirs = cg.Dirs();
    child.emplace(cg.ProcsFiles(), "echo ready >&3; exec sleep 1000");
    ASSERT_EQ(child->ReadLine(), "ready");
  }
  for (const std::string& d : dirs) EXPECT_TRUE(PathExists(d)) << d;
  Result<BackendCgroup> open = BackendCgroup::Open(layout_, "zb-17400");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_TRUE(open->Contains(child->Pid()));
  ASSERT_FALSE(open->KillAll());
  // Reaps the killed child. The line below then moves the emptied cgroup into an object that ends
  // at once, and this time the destructor must remove the directories.
  child->Wait();
  { BackendCgroup empty = std::move(*open); }
  for (const std::string& d : dirs) EXPECT_FALSE(PathExists(d)) << d;
}

TEST_P(BackendCgroupTest, TwoDataRootsNeverShareACgroup) {
  TempDir other;
  CgroupLayout otherLayout = layoutFor(other.path().string());
  ASSERT_NE(otherLayout.ParentName(), layout_.ParentName());
  BackendCgroup mine = create("zb-17400");
  ASSERT_TRUE(mine);
  // Not made through create(): TearDown looks in layout_, so this one is removed at the end of the
  // test.
  Result<BackendCgroup> theirs = BackendCgroup::Create(otherLayout, "zb-17400", {});
  ASSERT_TRUE(theirs) << theirs.error().Text();
  for (const std::string& f : theirs->ProcsFiles()) {
    for (const std::string& g : mine.ProcsFiles()) EXPECT_NE(f, g);
  }
  JoinedChild child(mine.ProcsFiles(), "echo ready >&3; exec sleep 1000");
  ASSERT_EQ(child.ReadLine(), "ready");
  EXPECT_FALSE(theirs->Contains(child.Pid()));
  EXPECT_FALSE(theirs->Remove());
  // Comes after theirs is removed, since the parent has to be empty by then.
  EXPECT_FALSE(otherLayout.RemoveParents());
}

// Runs each TEST_P above once per value; where the host lacks that kind of hierarchy, SetUp skips
// the run.
INSTANTIATE_TEST_SUITE_P(Hosts, BackendCgroupTest,
                         ::testing::Values(Hierarchies::Found, Hierarchies::V1Only, Hierarchies::V2Only), nameOf);

}  // namespace
}  // namespace velmo::zbserver::sandbox
