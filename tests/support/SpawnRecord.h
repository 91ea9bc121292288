#pragma once

#include <string>

namespace velmo::testing {

// Writes a backend's spawn record as the gateway does once it has started one:
// "<pid> <start time>" (the start time is field 22 of /proc/<pid>/stat) in
// zb.pid beside the backend's data directory. With it, the gateway counts
// that process (and what it started) as a backend of its own to take over.
bool WriteSpawnRecord(const std::string& dataDir, int pid);

}  // namespace velmo::testing
