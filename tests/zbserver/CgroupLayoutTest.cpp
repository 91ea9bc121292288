// Finding the gateway's cgroups and preparing a delegated v2 tree.
#include "zbserver/sandbox/CgroupLayout.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "CgroupTestKit.h"
#include "support/TempDir.h"
#include "zbserver/sandbox/CgroupFiles.h"
#include "zbserver/sandbox/CgroupMembership.h"

namespace velmo::zbserver::sandbox {
namespace {

namespace fs = std::filesystem;
using velmo::testing::TempDir;
using Where = CgroupLayout::Where;
using zbserver::testing::JoinedChild;

// Replaces the file's content. The temporary stream is closed at the end of the statement, so the
// text is there for the next reader; the directory must already exist.
void put(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// A host made of plain directories that pass for cgroups (cgroup.procs,
// cgroup.controllers and cgroup.subtree_control are plain files), for the
// decisions the layout takes from what it finds.
class FakeHost {
 public:
  // The v2 mount with the gateway in /svc.
  void V2(const std::string& available, const std::string& enabled, bool readOnly = false) {
    fake(tmp_.path() / "unified" / "svc", available, enabled);
    // A mountinfo line: the root of the mount is "/", then come the mount point and the mount's
    // own options, and after the dash the file system type, source and superblock options. Only
    // the mount's own options turn to "ro" here, so a layout that looked at the last field alone
    // would take a read-only mount for writable.
    mountinfo_ += "1 0 0:1 / " + (tmp_.path() / "unified").string() + (readOnly ? " ro" : " rw") +
                  " - cgroup2 cgroup2 rw\n";
    self_ += "0::/svc\n";
  }
  // A v1 hierarchy of one controller with the gateway in /job.
  void V1(const std::string& controller, bool readOnly = false) {
    fake(tmp_.path() / controller / "job", "", "");
    // A v1 hierarchy is told by the controller named among its superblock options. The matching
    // line in the process's cgroup list has the form id:controller:path, so a first call for
    // memory adds "1:memory:/job".
    mountinfo_ += "2 0 0:2 / " + (tmp_.path() / controller).string() + (readOnly ? " ro" : " rw") +
                  " - cgroup cgroup rw," + controller + "\n";
    self_ += std::to_string(++id_) + ":" + controller + ":/job\n";
  }
  // Builds a new layout from the lines gathered so far, so V2 and V1 have to be called first. The
  // data root is fixed, which makes the parent name predictable.
  CgroupLayout Layout() const { return CgroupLayout::FromProcTexts(mountinfo_, self_, "/data"); }
  [[nodiscard]] const fs::path& path() const { return tmp_.path(); }

  // Static, so that a test can lay out a tree of its own shape without a host.
  static void fake(const fs::path& dir, const std::string& available, const std::string& enabled) {
    fs::create_directories(dir);
    put(dir / "cgroup.procs", "");
    put(dir / "cgroup.controllers", available + "\n");
    put(dir / "cgroup.subtree_control", enabled + "\n");
  }

 private:
  TempDir tmp_;
  std::string mountinfo_, self_;
  int id_ = 0;
};

// A v2 controller counts for a limit only when the gateway's cgroup hands it on in
// cgroup.subtree_control; being listed in cgroup.controllers is not enough. That is why "v2 not
// prepared" has all three available and still gives None. In "mixed", pids is handed on by v2,
// memory has a v1 hierarchy and cpu has neither, so cpu is reported missing.
TEST(CgroupLayout, DescribesWhereEachLimitGoes) {
  struct Case {
    const char* name;
    void (*setup)(FakeHost&);
    Where memory, pids, cpu;
    const char* text;
  };
  const Case cases[] = {
      {"delegated v2", [](FakeHost& h) { h.V2("memory pids cpu io", "memory pids cpu"); },
       Where::V2, Where::V2, Where::V2, "cgroup v2 (memory pids cpu)"},
      {"hybrid", [](FakeHost& h) { h.V2("hugetlb", ""); h.V1("memory"); h.V1("pids"); h.V1("cpu"); },
       Where::V1, Where::V1, Where::V1, "cgroup v1 memory+pids+cpu, v2 for membership"},
      {"mixed", [](FakeHost& h) { h.V2("pids", "pids"); h.V1("memory"); },
       Where::V1, Where::V2, Where::None, "cgroup v2 (pids), v1 memory; missing: cpu"},
      {"v2 not prepared", [](FakeHost& h) { h.V2("memory pids cpu", ""); },
       Where::None, Where::None, Where::None, "cgroup v2 for membership only; missing: memory pids cpu"},
      {"v1 only", [](FakeHost& h) { h.V1("memory"); h.V1("pids"); },
       Where::V1, Where::V1, Where::None, "cgroup v1 memory+pids; missing: cpu"},
      {"read-only", [](FakeHost& h) { h.V2("memory", "memory", true); h.V1("pids", true); },
       Where::None, Where::None, Where::None, "no usable cgroup: no resource limits"},
      {"nothing", [](FakeHost&) {}, Where::None, Where::None, Where::None, "no usable cgroup: no resource limits"},
  };
  for (const Case& c : cases) {
    // The cases share the same expectations below, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    FakeHost host;
    c.setup(host);
    CgroupLayout l = host.Layout();
    EXPECT_EQ(l.Controller("memory"), c.memory);
    EXPECT_EQ(l.Controller("pids"), c.pids);
    EXPECT_EQ(l.Controller("cpu"), c.cpu);
    EXPECT_EQ(l.Describe(), c.text);
  }
}

TEST(CgroupLayout, FindsTheGatewaysOwnPathsAndDirectories) {
  FakeHost host;
  host.V2("memory", "");
  host.V1("memory");
  CgroupLayout l = host.Layout();
  ASSERT_TRUE(l.V2());
  EXPECT_EQ(l.V2()->Own, "/svc");
  // Dir is the mount point joined with the path from the process's cgroup list: Own is how the
  // kernel names the cgroup, Dir is where its files are.
  EXPECT_EQ(l.V2()->Dir, (host.path() / "unified" / "svc").string());
  EXPECT_TRUE(l.V2()->Writable);
  EXPECT_EQ(l.V2Available(), std::vector<std::string>{"memory"});
  EXPECT_TRUE(l.V2Enabled().empty());
  ASSERT_NE(l.V1("memory"), nullptr);
  EXPECT_EQ(l.V1("memory")->Own, "/job");
  EXPECT_EQ(l.V1("memory")->Dir, (host.path() / "memory" / "job").string());
  EXPECT_EQ(l.V1("pids"), nullptr);
  // v2 hands nothing on here, but the writable v1 memory hierarchy is enough to make the layout
  // usable.
  EXPECT_TRUE(l.Usable());
}

// A gateway started inside the leaf of a tree prepared before (a successor at
// a live upgrade) places its backends below the delegated cgroup, not below the leaf.
TEST(CgroupLayout, InTheLeafTheDelegatedCgroupIsTheOneAbove) {
  TempDir tmp;
  FakeHost::fake(tmp.path() / "svc", "memory", "memory");
  FakeHost::fake(tmp.path() / "svc" / "gateway", "memory", "");
  const std::string mountinfo = "1 0 0:1 / " + tmp.path().string() + " rw - cgroup2 cgroup2 rw\n";
  CgroupLayout l = CgroupLayout::FromProcTexts(mountinfo, "0::/svc/gateway\n", "/data");
  ASSERT_TRUE(l.V2());
  EXPECT_EQ(l.V2()->Own, "/svc");
  EXPECT_EQ(l.V2()->Dir, (tmp.path() / "svc").string());
  // The leaf's own subtree_control is empty, so this answer can only come from the files of the
  // cgroup above.
  EXPECT_EQ(l.Controller("memory"), Where::V2);

  // Above a "gateway" that is no cgroup handed over, the gateway stays where it is.
  fs::remove(tmp.path() / "svc" / "cgroup.procs");
  // Without cgroup.procs the directory above no longer passes for a cgroup, although its
  // controller files remain, so the layout keeps to the leaf.
  l = CgroupLayout::FromProcTexts(mountinfo, "0::/svc/gateway\n", "/data");
  ASSERT_TRUE(l.V2());
  EXPECT_EQ(l.V2()->Own, "/svc/gateway");
}

// One data root must give one name however it is spelled, or the same data would get a second
// parent cgroup. Trailing slashes and dot segments are dropped, and a relative path is taken from
// the current directory. The name is "velmo-" plus 12 characters, 18 in all.
TEST(CgroupLayout, ParentNamesFollowTheDataRoot) {
  const std::string a = CgroupLayout::ParentNameFor("/srv/a/data");
  EXPECT_EQ(a.size(), std::string("velmo-").size() + 12);
  EXPECT_EQ(a.substr(0, 6), "velmo-");
  EXPECT_NE(a, CgroupLayout::ParentNameFor("/srv/b/data"));
  EXPECT_EQ(a, CgroupLayout::ParentNameFor("/srv/a/data/"));
  EXPECT_EQ(a, CgroupLayout::ParentNameFor("/srv/a/./x/../data"));
  EXPECT_EQ(CgroupLayout::ParentNameFor("velmo-web-data"),
            CgroupLayout::ParentNameFor(fs::current_path().string() + "/velmo-web-data"));
  EXPECT_EQ(FakeHost().Layout().ParentName(), CgroupLayout::ParentNameFor("/data"));
}

// A cgroup of its own below the gateway's v2 cgroup, as the gateway's
// delegated cgroup would be, with a child process and a grandchild in it.
class ScratchV2 : public ::testing::Test {
 protected:
  // Skips before dir_ is set, which tells TearDown that there is nothing to remove. The cgroup has
  // to exist before the child can join it.
  void SetUp() override {
    real_ = CgroupLayout::Detect("/data");
    if (!real_.V2Usable()) GTEST_SKIP() << "no writable cgroup v2 here (" << real_.Describe() << ")";
    // Avoids a double slash when the gateway sits in the root cgroup: "/" gives
    // "/velmo-scratch-N", "/svc" gives "/svc/velmo-scratch-N". The process id keeps test runs side
    // by side apart.
    rel_ = real_.V2()->Own + (real_.V2()->Own == "/" ? "" : "/") + "velmo-scratch-" + std::to_string(::getpid());
    dir_ = real_.V2()->Dir + "/velmo-scratch-" + std::to_string(::getpid());
    // The cgroup helpers return an error or nothing, so false means success here and in the tests
    // below.
    ASSERT_FALSE(MakeCgroupDir(dir_)) << dir_;
    // The shell starts a background sleep, reports its pid on descriptor 3 for ReadLine, then
    // becomes a sleep itself and keeps its pid. The background one is forked after the shell has
    // joined, so it inherits the scratch cgroup.
    child_.emplace(std::vector<std::string>{dir_ + "/cgroup.procs"}, "sleep 1000 & echo $! >&3; exec sleep 1000");
    grandchild_ = std::stoi(child_->ReadLine());
    Result<std::string> mi = ReadCgroupFile("/proc/self/mountinfo");
    ASSERT_TRUE(mi);
    mountinfo_ = *mi;
  }
  // googletest runs this even after SetUp has skipped. The processes are found through the cgroup
  // tree because a test may have moved them into the leaf, and the grandchild is not held by
  // child_.
  void TearDown() override {
    if (dir_.empty()) return;
    if (Result<std::vector<pid_t>> pids = PidsBelow(dir_)) {
      for (pid_t p : *pids) ::kill(p, SIGKILL);
    }
    child_.reset();
    // A cgroup that still has processes cannot be removed, and SIGKILL takes effect only after
    // kill returns. This polls every millisecond, for about a second at most.
    for (int i = 0; i < 1000 && PidsBelow(dir_) && !PidsBelow(dir_)->empty(); ++i) ::usleep(1000);
    EXPECT_FALSE(RemoveCgroupDir(dir_));
  }
  // The layout of a gateway whose own v2 cgroup is the scratch one.
  CgroupLayout scratchLayout() const { return CgroupLayout::FromProcTexts(mountinfo_, "0::" + rel_ + "\n", "/data"); }
  // Compares the v2 entry only, since a hybrid host lists v1 hierarchies for the same process too.
  // A process that cannot be read, or has no v2 entry, counts as not in the cgroup.
  static bool in(pid_t pid, const std::string& rel) {
    Result<std::vector<CgroupMembership>> m = ReadCgroupMemberships(pid);
    if (!m) return false;
    for (const CgroupMembership& e : *m) {
      if (e.V2()) return e.Path == rel;
    }
    return false;
  }

  CgroupLayout real_;
  // rel_ is the path as /proc shows it, and dir_ is the directory in the file system; both name
  // the same cgroup.
  std::string rel_, dir_, mountinfo_;
  std::optional<JoinedChild> child_;
  pid_t grandchild_ = 0;
};

// In v2, a cgroup other than the root cannot hand on controllers such as memory while it holds
// processes itself. So the move must take the grandchild along with the child and leave
// cgroup.procs empty.
TEST_F(ScratchV2, MoveProcessesToLeafEmptiesTheCgroup) {
  ASSERT_TRUE(in(child_->Pid(), rel_));
  ASSERT_FALSE(CgroupLayout::MoveProcessesToLeaf(dir_, "gateway", std::chrono::seconds(2)));
  Result<std::string> left = ReadCgroupFile(dir_ + "/cgroup.procs");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "");
  EXPECT_TRUE(in(child_->Pid(), rel_ + "/gateway"));
  EXPECT_TRUE(in(grandchild_, rel_ + "/gateway"));
  // Nothing left to move is no error.
  EXPECT_FALSE(CgroupLayout::MoveProcessesToLeaf(dir_, "gateway", std::chrono::seconds(2)));
}

TEST_F(ScratchV2, NoControllerToHandOnMovesNothing) {
  CgroupLayout l = scratchLayout();
  ASSERT_TRUE(l.V2Usable());
  for (std::string_view c : CgroupLayout::kControllers) {
    if (std::find(l.V2Available().begin(), l.V2Available().end(), c) != l.V2Available().end()) {
      GTEST_SKIP() << c << " can be handed on here: see PrepareMovesIntoTheLeafAndHandsControllersOn";
    }
  }
  // Having nothing to hand on is not an error, but it must leave things as they were: no leaf is
  // made, no process is moved, and the layout still serves for membership.
  EXPECT_FALSE(l.PrepareDelegation());
  EXPECT_TRUE(in(child_->Pid(), rel_));
  EXPECT_FALSE(PathExists(dir_ + "/gateway"));
  EXPECT_EQ(l.Describe(), "cgroup v2 for membership only; missing: memory pids cpu");
}

// Needs a v2 tree whose controllers reach the scratch cgroup (a delegated one).
TEST_F(ScratchV2, PrepareMovesIntoTheLeafAndHandsControllersOn) {
  CgroupLayout l = scratchLayout();
  ASSERT_TRUE(l.V2Usable());
  // What can be handed on depends on the host, so the expectations are built from what actually
  // reaches the scratch cgroup.
  std::vector<std::string> wanted;
  for (std::string_view c : CgroupLayout::kControllers) {
    if (std::find(l.V2Available().begin(), l.V2Available().end(), c) != l.V2Available().end()) wanted.emplace_back(c);
  }
  if (wanted.empty()) GTEST_SKIP() << "none of memory, pids, cpu reaches a v2 cgroup below the gateway's here";
  ASSERT_FALSE(l.PrepareDelegation());
  EXPECT_TRUE(in(child_->Pid(), rel_ + "/gateway"));
  EXPECT_TRUE(in(grandchild_, rel_ + "/gateway"));
  // Takes a copy and sorts it, because the kernel's order of controllers need not be that of
  // kControllers.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Asked of the same layout object: PrepareDelegation must bring it up to date, without a second
  // look at the host.
  EXPECT_EQ(sorted(l.V2Enabled()), sorted(wanted));
  // A v2 controller reaches a cgroup only if each one above it hands it on. Backends sit below the
  // parent cgroup, so the parent needs the same controllers enabled as the scratch cgroup.
  Result<std::string> parentEnabled = ReadCgroupFile(dir_ + "/" + l.ParentName() + "/cgroup.subtree_control");
  ASSERT_TRUE(parentEnabled);
  EXPECT_EQ(sorted(SplitWords(*parentEnabled)), sorted(wanted));
  for (const std::string& c : wanted) EXPECT_EQ(l.Controller(c), Where::V2) << c;
  // Only the first 11 characters are compared, as the list after the bracket varies by host. They
  // are enough to rule out "cgroup v2 for membership only".
  EXPECT_EQ(l.Describe().substr(0, 11), "cgroup v2 (");
  // Done once, a second run finds nothing to do.
  EXPECT_FALSE(l.PrepareDelegation());
}

}  // namespace
}  // namespace velmo::zbserver::sandbox
