#pragma once
// TEMPORARY STAND-IN until the cgroup work lands.
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>
#include "base/Result.h"
#include "zbserver/sandbox/CgroupLayout.h"
namespace velmo::zbserver::sandbox {
struct CgroupUsage { std::uint64_t memoryBytes = 0; std::uint64_t cpuUsec = 0; std::uint64_t tasks = 0; };
class BackendCgroup {
 public:
  static Result<BackendCgroup> Create(const CgroupLayout&, const std::string&, const std::string&, const ResourceLimits&) { return Error::New("no cgroups"); }
  static Result<BackendCgroup> Open(const CgroupLayout&, const std::string&, const std::string&) { return Error::New("no cgroups"); }
  [[nodiscard]] std::vector<std::string> ProcsFiles() const { return {}; }
  [[nodiscard]] bool Contains(pid_t) const { return false; }
  Error KillAll() { return {}; }
  [[nodiscard]] std::uint64_t OomKills() const { return 0; }
  [[nodiscard]] CgroupUsage Usage() const { return {}; }
  Error Remove() { return {}; }
};
}  // namespace velmo::zbserver::sandbox
