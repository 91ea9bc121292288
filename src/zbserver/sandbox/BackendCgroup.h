#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"
#include "zbserver/sandbox/CgroupLayout.h"
#include "zbserver/sandbox/CgroupUsage.h"
#include "zbserver/sandbox/ResourceLimits.h"

namespace velmo::zbserver::sandbox {

// The cgroup of one backend: a directory named by the caller ("zb-17400") in
// every hierarchy in use, below the gateway's parent of the layout: the v2
// one whenever v2 is usable (membership, cgroup.kill, and the limits whose
// controllers v2 has), the v1 memory, pids and cpu ones for the limits v2
// does not take, and the v1 freezer when v2 cannot kill a cgroup at once.
// The box that runs the backend joins it by writing "0" into each of
// ProcsFiles() before it runs the program, so that every process the backend
// ever starts is inside and limited, and KillAll reaches them all, also those
// that left the process group or the session.
//
// Made before the spawn, removed when the backend is stopped (Remove). The
// destructor kills nothing: it removes the directories only when they are
// empty, so a backend handed to a successor gateway keeps its cgroup (and
// Release forgets them without even that; the successor re-opens it with Open).
//
// Every operation reads or writes cgroup files and some wait (boundedly) for
// the kernel: call them off the I/O threads. One object is not safe for use
// from several threads at once; its owner serialises the calls.
class BackendCgroup {
 public:
  static constexpr std::chrono::milliseconds kKillLimit{5000};

  BackendCgroup() = default;  // no cgroup
  BackendCgroup(BackendCgroup&& o) noexcept;
  BackendCgroup& operator=(BackendCgroup&& o) noexcept;
  BackendCgroup(const BackendCgroup&) = delete;
  BackendCgroup& operator=(const BackendCgroup&) = delete;
  ~BackendCgroup();

  // Makes the cgroup of name (letters, digits, "_", "-", "." and not
  // starting with "."; at most 100 characters) in every hierarchy in use and
  // writes the limits. A directory that exists already is reused when no
  // process is in it; one in use gives an error of kind Conflict (clear a
  // leftover with Open, KillAll and Remove). A limit that cannot be applied
  // is no error: Unapplied() tells which. Fails when the layout has no
  // usable hierarchy (kind Unavailable) or the cgroup for membership cannot be made.
  static Result<BackendCgroup> Create(const CgroupLayout& layout, std::string_view name, const ResourceLimits& limits);
  // The existing cgroup of name (a backend handed over by the gateway before
  // this one, or one left behind), limits as they are. Fails when it does not exist.
  static Result<BackendCgroup> Open(const CgroupLayout& layout, std::string_view name);

  // Whether this object holds a cgroup.
  explicit operator bool() const { return !places_.empty(); }
  [[nodiscard]] const std::string& Name() const { return name_; }
  // The directories, v2 first.
  [[nodiscard]] std::vector<std::string> Dirs() const;
  // The cgroup.procs file of every directory, v2 first: the box writes "0" into each.
  [[nodiscard]] std::vector<std::string> ProcsFiles() const;
  // The limits Create could not apply, each as "<limit>: <reason>" (limit
  // one of memory, swap, oom-group, tasks, cpu). Empty after Open.
  [[nodiscard]] const std::vector<std::string>& Unapplied() const { return unapplied_; }

  // Whether the process is inside (in this cgroup or below it), by
  // /proc/<pid>/cgroup: the v2 path when v2 is in use, else the v1 one of
  // pids, memory or cpu. Whole path elements are compared, so a cgroup whose
  // name merely begins the same ("zb-1740" and "zb-17400") never counts. A
  // process that has ended (a zombie too), or cannot be read, is not inside.
  [[nodiscard]] bool Contains(pid_t pid) const;
  // The processes inside now, sorted.
  [[nodiscard]] Result<std::vector<pid_t>> Pids() const;

  // Kills every process inside with SIGKILL and returns once none is left
  // (zombies not reaped by their parents do not count), or fails when some
  // remain after limit. v2: cgroup.kill, then cgroup.events until it says
  // "populated 0". Otherwise rounds of freeze (when a freezer is at hand),
  // SIGKILL to every process, thaw, until the cgroup is empty: a process
  // that forks meanwhile cannot slip through.
  Error KillAll(std::chrono::milliseconds limit = kKillLimit);

  // How many processes the OOM killer has ended inside since Create (since
  // the cgroup was made, after Open). Fails when no memory cgroup is in use.
  [[nodiscard]] Result<std::uint64_t> OomKills() const;
  // Memory, CPU time and tasks now.
  [[nodiscard]] CgroupUsage Usage() const;

  // Kills what is still inside (KillAll with limit), then removes every
  // directory; afterwards this object holds none. On an error it keeps them.
  Error Remove(std::chrono::milliseconds limit = kKillLimit);
  // Forgets the cgroup without touching it (it lives on for a successor).
  void Release();

 private:
  enum class Kind { V2, Memory, Pids, Cpu, Freezer };
  struct Place {
    Kind kind;
    std::string dir;  // the directory
    std::string rel;  // its path as /proc/<pid>/cgroup shows it
  };

  static Result<BackendCgroup> assemble(const CgroupLayout& layout, std::string_view name, bool create);
  [[nodiscard]] const Place* place(Kind k) const;
  [[nodiscard]] const Place& primary() const { return places_.front(); }
  void applyLimits(const CgroupLayout& layout, const ResourceLimits& limits);
  void note(std::string_view limit, std::string_view why);
  [[nodiscard]] Result<std::uint64_t> oomCount() const;
  Error waitPopulatedZero(std::chrono::steady_clock::time_point deadline) const;
  Error killRounds(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);
  bool freeze(bool on, std::chrono::steady_clock::time_point deadline) const;
  void removeEmpty();

  std::string name_;
  std::vector<Place> places_;  // the membership one first
  bool memoryV2_ = false, pidsV2_ = false, cpuV2_ = false;
  std::vector<std::string> unapplied_;
  std::uint64_t oomBase_ = 0;
};

}  // namespace velmo::zbserver::sandbox
