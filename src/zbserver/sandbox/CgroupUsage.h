#pragma once

#include <cstdint>
#include <optional>

namespace velmo::zbserver::sandbox {

// What a backend's cgroup uses now; a reading the cgroups in use do not offer stays empty.
struct CgroupUsage {
  std::optional<std::uint64_t> MemoryBytes;  // memory charged now
  std::optional<std::uint64_t> CpuUsec;      // CPU time used so far, in microseconds
  std::optional<std::uint64_t> Tasks;        // processes and threads now
};

}  // namespace velmo::zbserver::sandbox
