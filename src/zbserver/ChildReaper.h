#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace velmo::zbserver {

// The one supervisor that reaps this process's children in the background:
// a single thread waits on a process descriptor (pidfd) per child, so a
// hundred backends and their watchdogs cost a hundred descriptors, not a
// hundred threads. Where a descriptor cannot be had it falls back to polling
// that child with WNOHANG. Reaping always names the child's own id.
class ChildReaper {
 public:
  // The process-wide instance; its thread starts with the first Reap.
  static ChildReaper& Instance();

  // Called on the supervisor's thread once the process has ended; keep it short.
  using OnEnd = std::function<void()>;

  // Reaps pid once it has ended, then calls onEnd. pid must be an unreaped
  // child of this process that no one else waits for.
  void Reap(pid_t pid, OnEnd onEnd = {});
  // Calls onEnd once pid, which need not be a child of this process, has
  // ended. The process is pinned by a descriptor from the moment of the call,
  // so a later process that reuses the id is not taken for it; one already
  // gone is reported at once.
  void NoticeEnd(pid_t pid, OnEnd onEnd);
  // Children handed over and not reaped yet.
  [[nodiscard]] std::size_t Pending() const;

  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

 private:
  ChildReaper();
  struct Impl;
  Impl* impl_;  // lives as long as the process: children may end during exit
};

}  // namespace velmo::zbserver
