#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace velmo::zbserver::sandbox {

// Which cgroup a process belongs to in one hierarchy: a line of
// /proc/<pid>/cgroup ("4:memory:/a/b", or "0::/a/b" for cgroup v2).
struct CgroupMembership {
  int HierarchyId = 0;
  std::vector<std::string> Controllers;  // v1: "memory", "cpu", "cpuacct", "name=systemd"; v2: empty
  std::string Path;                      // as seen from this process's cgroup namespace

  [[nodiscard]] bool V2() const { return HierarchyId == 0 && Controllers.empty(); }
  [[nodiscard]] bool Has(std::string_view controller) const;
};

// The lines of a /proc/<pid>/cgroup text; malformed lines are skipped.
std::vector<CgroupMembership> ParseCgroupMemberships(std::string_view text);

// /proc/<pid>/cgroup of a process (0: this process).
Result<std::vector<CgroupMembership>> ReadCgroupMemberships(pid_t pid);

// Whether a process whose cgroup path is path is inside the cgroup: the
// cgroup itself or one below it. Whole path elements are compared, so
// "/p/zb-17400" is not within "/p/zb-1740".
bool PathWithin(std::string_view path, std::string_view cgroup);

}  // namespace velmo::zbserver::sandbox
