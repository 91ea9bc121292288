#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "zbserver/SpawnOptions.h"
#include "zbserver/sandbox/BackendCgroup.h"
#include "zbserver/sandbox/BoxArgs.h"

namespace velmo::zbserver::sandbox {

// One backend's box, from its start to its end: how it is started (the box
// program with the rules, in namespaces of its own) and the cgroup that
// limits it, tells its processes and ends them. Its cgroup operations block
// (file I/O, a bounded wait for a kill): call them off the I/O threads.
class Confinement {
 public:
  Confinement(std::string boxPath, BoxArgs args, int namespaces, int rulesetFd, std::optional<BackendCgroup> cgroup);
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // Turns a start of the backend into a start of the box that runs it.
  void Wrap(SpawnOptions& opts) const;
  // Whether the process is one of the box's (in its cgroup). Without a cgroup nothing is.
  bool Owns(pid_t pid) const;
  [[nodiscard]] bool HasCgroup() const { return cgroup_.has_value(); }
  // The box's main process has ended: notes whether its memory limit killed
  // it, ends whatever it left behind and removes the cgroup.
  void Ended();
  // Whether the kernel killed a process of the box for its memory limit.
  [[nodiscard]] bool OomKilled() const { return oomKilled_.load(std::memory_order_acquire); }
  // Ends every process of the box now and removes the cgroup.
  void KillAll();
  // The cgroup directories, then their parents: what an orphan watchdog
  // removes once it has killed the box.
  [[nodiscard]] std::vector<std::string> CleanupDirs() const;
  // What the box uses now; zeros without a cgroup.
  [[nodiscard]] CgroupUsage Usage() const;

 private:
  void noteOomLocked();

  const std::string boxPath_;
  const BoxArgs args_;
  const int namespaces_;
  const int rulesetFd_;  // the shared connect rules, or -1
  mutable std::mutex mu_;
  std::optional<BackendCgroup> cgroup_;
  std::atomic<bool> oomKilled_{false};
};

}  // namespace velmo::zbserver::sandbox
