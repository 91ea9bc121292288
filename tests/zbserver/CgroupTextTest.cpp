// The kernel's texts about cgroups: mountinfo, /proc/<pid>/cgroup and control files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zbserver/sandbox/CgroupFiles.h"
#include "zbserver/sandbox/CgroupMembership.h"
#include "zbserver/sandbox/CgroupMount.h"

namespace velmo::zbserver::sandbox {
namespace {

using Words = std::vector<std::string>;

// Five of the eight lines are kept, in input order. The tmpfs mount is no cgroup, "garbage line"
// lacks the fields, and the last line ends after the file system type.
TEST(ParseCgroupMounts, HybridHostWithEveryKind) {
  const char* text =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "40 36 0:36 / /sys/fs/cgroup/memory ro,relatime - cgroup cgroup rw,memory\n"
      "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:4 master:1 - cgroup2 cgroup2 rw,nsdelegate\n"
      "50 27 0:50 /docker/abc /mnt/my\\040cg rw - cgroup cgroup rw,pids\n"
      "garbage line\n"
      "51 27 0:51 / /short rw - cgroup\n";
  std::vector<CgroupMount> m = ParseCgroupMounts(text);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].MountPoint, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_FALSE(m[0].V2);
  EXPECT_TRUE(m[0].Has("cpu"));
  EXPECT_TRUE(m[0].Has("cpuacct"));
  EXPECT_FALSE(m[0].Has("cpuset"));
  // The super block's options here are "rw,cpu,cpuacct", yet only the controllers among them count
  // for Has.
  EXPECT_FALSE(m[0].Has("rw"));
  EXPECT_TRUE(m[1].ReadOnly);  // the mount's options, not the super block's
  EXPECT_TRUE(m[2].Has("name=systemd"));
  EXPECT_FALSE(m[2].Has("memory"));
  EXPECT_TRUE(m[3].V2);
  EXPECT_EQ(m[3].MountPoint, "/sys/fs/cgroup/unified");
  // A cgroup2 mount names no controllers, and its "nsdelegate" must not be taken for one.
  EXPECT_TRUE(m[3].Options.empty());
  EXPECT_FALSE(m[3].Has("memory"));
  // mountinfo writes a space in a path as the octal escape \040, which has to be decoded before
  // the path can be opened.
  EXPECT_EQ(m[4].MountPoint, "/mnt/my cg");
  EXPECT_EQ(m[4].Root, "/docker/abc");
}

// DirOf takes the mounted root off the front of the cgroup path and puts the mount point there:
// "/docker/abc/x" under root "/docker/abc" leaves "/x", giving "/sys/fs/cgroup/memory/x". A path
// outside the root has no directory in this mount and gives an empty string; "/docker/abcd" is
// outside, though it begins with the same characters.
TEST(CgroupMount, DirOfMapsPathsBelowTheMountedRoot) {
  CgroupMount whole{"/sys/fs/cgroup", "/", true, false, {}};
  EXPECT_EQ(whole.DirOf("/"), "/sys/fs/cgroup");
  EXPECT_EQ(whole.DirOf("/system.slice/velmo-serve.service"), "/sys/fs/cgroup/system.slice/velmo-serve.service");
  CgroupMount part{"/sys/fs/cgroup/memory", "/docker/abc", false, false, {"memory"}};
  EXPECT_EQ(part.DirOf("/docker/abc"), "/sys/fs/cgroup/memory");
  EXPECT_EQ(part.DirOf("/docker/abc/x"), "/sys/fs/cgroup/memory/x");
  EXPECT_EQ(part.DirOf("/docker/abcd"), "");
  EXPECT_EQ(part.DirOf("/other"), "");
}

// Each line is id, controllers and path. "bad" has no colons and "x" is no number, so four of six
// lines remain. Only the first two colons separate fields, which keeps "/x:y" whole.
TEST(ParseCgroupMemberships, V1AndV2Lines) {
  std::vector<CgroupMembership> m = ParseCgroupMemberships(
      "9:name=systemd:/\n"
      "4:memory:/process_api/a455\n"
      "2:cpu,cpuacct:/x:y\n"
      "bad\n"
      "x:pids:/\n"
      "0::/system.slice/velmo-serve.service/gateway\n");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_FALSE(m[0].V2());  // a named hierarchy without controllers is v1
  EXPECT_TRUE(m[0].Has("name=systemd"));
  EXPECT_EQ(m[1].Path, "/process_api/a455");
  EXPECT_TRUE(m[1].Has("memory"));
  EXPECT_EQ(m[2].Controllers, (Words{"cpu", "cpuacct"}));
  EXPECT_EQ(m[2].Path, "/x:y");
  // The empty controller field of "0::" is what marks the v2 entry.
  EXPECT_TRUE(m[3].V2());
  EXPECT_EQ(m[3].Path, "/system.slice/velmo-serve.service/gateway");
}

// A plain prefix comparison would put zb-17400 inside zb-1740, mixing up two cgroups whose names
// differ by a digit. A trailing slash on the cgroup changes nothing, and "/" holds every absolute
// path.
TEST(PathWithin, ComparesWholeElements) {
  struct Case {
    const char *path, *cgroup;
    bool want;
  };
  const Case cases[] = {
      {"/p/zb-17400", "/p/zb-17400", true},
      {"/p/zb-17400/sub", "/p/zb-17400", true},
      {"/p/zb-17400", "/p/zb-1740", false},
      {"/p/zb-1740", "/p/zb-17400", false},
      {"/p/zb-17400x", "/p/zb-17400", false},
      {"/p", "/p/zb-17400", false},
      {"/p/zb-17400", "/p/zb-17400/", true},
      {"/anything", "/", true},
      {"", "/p", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathWithin(c.path, c.cgroup), c.want) << c.path << " in " << c.cgroup;
}

// Keys match whole: "oom" gives 3, not the 2 of "oom_kill", and the mere prefix "oom_k" gives
// nothing. A last line without a line feed still counts, and a value that is no number gives
// nullopt rather than 0.
TEST(CgroupFiles, KeyedValuesWordsAndPids) {
  const char* events = "low 0\nhigh 0\nmax 12\noom 3\noom_kill 2\noom_group_kill 1\n";
  EXPECT_EQ(KeyedValue(events, "oom_kill"), 2u);
  EXPECT_EQ(KeyedValue(events, "oom"), 3u);
  EXPECT_EQ(KeyedValue(events, "max"), 12u);
  EXPECT_EQ(KeyedValue(events, "oom_k"), std::nullopt);
  EXPECT_EQ(KeyedValue("populated 0\nfrozen 1", "frozen"), 1u);
  EXPECT_EQ(KeyedValue("populated x\n", "populated"), std::nullopt);
  EXPECT_EQ(SplitWords("memory pids cpu\n"), (Words{"memory", "pids", "cpu"}));
  EXPECT_TRUE(SplitWords("\n").empty());
  // The 0 is dropped with the blank and the non-number: passed to kill, it would mean the caller's
  // own process group.
  EXPECT_EQ(ParsePids("12\n345\n\n0\nx\n"), (std::vector<pid_t>{12, 345}));
}

}  // namespace
}  // namespace velmo::zbserver::sandbox
