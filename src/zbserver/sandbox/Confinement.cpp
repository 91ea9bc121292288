/*
 * Rewrites a backend's start so that the box program runs it, and manages the box's cgroup until
 * its end. Wrap works on a copy of the stored arguments; the cgroup operations here take mu_, and
 * once KillAll has dropped the cgroup they find nothing to do.
 */
#include "zbserver/sandbox/Confinement.h"

#include <sched.h>

namespace velmo::zbserver::sandbox {

Confinement::Confinement(std::string boxPath, BoxArgs args, int namespaces, int rulesetFd,
                         std::optional<BackendCgroup> cgroup)
    : boxPath_(std::move(boxPath)),
      args_(std::move(args)),
      namespaces_(namespaces),
      rulesetFd_(rulesetFd),
      cgroup_(std::move(cgroup)) {}

void Confinement::Wrap(SpawnOptions& opts) const {
  BoxArgs a = args_;
  a.command.clear();
  // The original program and arguments must be saved before opts is overwritten below.
  a.command.push_back(opts.program);
  a.command.insert(a.command.end(), opts.args.begin(), opts.args.end());
  if (rulesetFd_ >= 0) {
    // Counts on the child getting passFds as 3, 4 and so on, in order: with two already listed,
    // this one becomes 5. It must be computed before the push_back.
    a.rulesetFd = 3 + static_cast<int>(opts.passFds.size());
    opts.passFds.push_back(rulesetFd_);
  }
  opts.program = boxPath_;
  opts.args = a.ToArgs();
  opts.attr.namespaces = namespaces_;
  opts.attr.mapRoot = (namespaces_ & CLONE_NEWUSER) != 0;
}

bool Confinement::Owns(pid_t pid) const {
  std::lock_guard lock(mu_);
  return cgroup_ && pid > 0 && cgroup_->Contains(pid);
}

// The caller holds mu_. A failed read leaves the flag as it was.
void Confinement::noteOomLocked() {
  if (!cgroup_) return;
  Result<std::uint64_t> kills = cgroup_->OomKills();
  if (kills && *kills > 0) oomKilled_.store(true, std::memory_order_release);
}

void Confinement::Ended() { KillAll(); }

void Confinement::KillAll() {
  std::lock_guard lock(mu_);
  if (!cgroup_) return;
  // The count must be read before Remove takes the cgroup away.
  noteOomLocked();
  (void)cgroup_->Remove();  // kills what is left first
  cgroup_.reset();
}

CgroupUsage Confinement::Usage() const {
  std::lock_guard lock(mu_);
  if (!cgroup_) return {};
  return cgroup_->Usage();
}

}  // namespace velmo::zbserver::sandbox

namespace velmo::zbserver::sandbox {

std::vector<std::string> Confinement::CleanupDirs() const {
  std::lock_guard lock(mu_);
  if (!cgroup_) return {};
  std::vector<std::string> dirs = cgroup_->Dirs();
  // Fixed before the loop, which appends to dirs: "/c/p/b" adds "/c/p", but parents get no parents
  // of their own. They come last because a directory can go only after those below it.
  const std::size_t leaves = dirs.size();
  for (std::size_t i = 0; i < leaves; ++i) {
    auto slash = dirs[i].rfind('/');
    if (slash != std::string::npos && slash > 0) dirs.push_back(dirs[i].substr(0, slash));
  }
  return dirs;
}

}  // namespace velmo::zbserver::sandbox
