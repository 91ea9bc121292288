#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::zbserver::sandbox {

// A mounted cgroup hierarchy, from one line of /proc/<pid>/mountinfo.
struct CgroupMount {
  std::string MountPoint;  // where it is mounted: "/sys/fs/cgroup/memory"
  std::string Root;        // the cgroup shown at the mount point, normally "/"
  bool V2 = false;         // cgroup2; otherwise a v1 hierarchy
  bool ReadOnly = false;
  // v1: the hierarchy's controllers and options from the super block
  // ("cpu", "cpuacct"; also "name=systemd" and the like). v2: empty.
  std::vector<std::string> Options;

  // Whether a v1 hierarchy carries this controller.
  [[nodiscard]] bool Has(std::string_view controller) const;
  // The directory of a cgroup path as /proc/<pid>/cgroup shows it; empty
  // when the path lies outside the part of the hierarchy mounted here.
  [[nodiscard]] std::string DirOf(std::string_view cgroupPath) const;
};

// The cgroup mounts of a mountinfo text, in its order. Octal escapes in paths
// ("\040" for a blank) are decoded; lines of other file systems are skipped.
std::vector<CgroupMount> ParseCgroupMounts(std::string_view mountinfo);

}  // namespace velmo::zbserver::sandbox
