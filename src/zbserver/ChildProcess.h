#pragma once

#include <sys/types.h>

#include "base/Result.h"
#include "zbserver/ChildReaper.h"
#include "zbserver/SpawnOptions.h"

namespace velmo::zbserver {

// A started child process that has not been reaped yet. While a handle owns the
// child its id cannot be reused, so signals sent through the handle always reach
// that child (or its group). Every child is reaped exactly once: by Wait, or by a
// background task (ReapInBackground, or the destructor of a handle that still owns it).
// Reaping always names the child's own id, never "any child", so other code of
// this process that starts children keeps its own.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = 0; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { ReapInBackground(); }

  // Starts a child. The error text names the program and the system's reason.
  static Result<ChildProcess> Spawn(const SpawnOptions& opts);

  // The child's id; 0 when this handle owns no child.
  [[nodiscard]] pid_t Pid() const { return pid_; }
  explicit operator bool() const { return pid_ != 0; }

  // Whether the child has terminated (exited or killed). It stays unreaped.
  [[nodiscard]] bool Terminated() const;
  // Sends sig to the child, or to its process group when group is set. Errors are ignored.
  void Signal(int sig, bool group) const;
  // Waits for the child to end and reaps it; returns the wait status (-1 on failure).
  int Wait();
  // Hands the child to a background task that waits for it, reaps it and then
  // calls onEnd; the handle owns no child afterwards.
  void ReapInBackground(ChildReaper::OnEnd onEnd = {});

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = 0;
};

}  // namespace velmo::zbserver
