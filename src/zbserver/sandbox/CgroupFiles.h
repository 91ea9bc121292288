#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"

// Small file operations on cgroup control files and /proc. Each is one or a
// few system calls on a kernel file system: quick, but blocking.
namespace velmo::zbserver::sandbox {

// The whole content of a (small, generated) file. The error names the path.
Result<std::string> ReadCgroupFile(const std::string& path);

// Writes text with one write call, as control files want it. The error names
// the path and the system's reason; err (when given) receives errno, 0 on success.
Error WriteCgroupFile(const std::string& path, std::string_view text, int* err = nullptr);

// Whether path exists (any kind of file).
bool PathExists(const std::string& path);

// Makes a directory with mode 0755; one that exists already is fine. created
// (when given) tells whether this call made it.
Error MakeCgroupDir(const std::string& path, bool* created = nullptr);

// Removes the directory and the cgroup directories below it, deepest first;
// one that is gone already is fine. Fails (EBUSY) while processes are inside.
Error RemoveCgroupDir(const std::string& path);

// The value of key in a flat-keyed file ("key value" lines: memory.events,
// cpu.stat, cgroup.events, memory.oom_control); nullopt when missing or not a number.
std::optional<std::uint64_t> KeyedValue(std::string_view content, std::string_view key);

// The words of a space-separated list (cgroup.controllers, cgroup.subtree_control).
std::vector<std::string> SplitWords(std::string_view s);

// The process ids listed in a cgroup.procs content, one per line.
std::vector<pid_t> ParsePids(std::string_view content);

// The ids in path/cgroup.procs and in the cgroup.procs of every cgroup below
// path, sorted and without repeats.
Result<std::vector<pid_t>> PidsBelow(const std::string& path);

}  // namespace velmo::zbserver::sandbox
