#pragma once

#include "zbserver/ChildProcess.h"
#include "base/UniqueFd.h"

namespace velmo::zbserver {

// An orphan watchdog: a "/bin/sh" child that waits on a pipe and, once the pipe's
// write end is gone, terminates its target. The only write end is `watchW`, so
// the watchdog fires when its owner closes it or when this process ends for any
// reason (the system closes the descriptor even after SIGKILL). An empty
// Watchdog has no child: none armed yet, or ended.
class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(ChildProcess watch, UniqueFd watchW) : watch(std::move(watch)), watchW(std::move(watchW)) {}
  Watchdog(Watchdog&&) noexcept = default;
  Watchdog& operator=(Watchdog&& o) noexcept;
  ~Watchdog() { End(); }

  explicit operator bool() const { return static_cast<bool>(watch); }

  // Ends the watchdog: closes the write end, then kills the watchdog (its group:
  // the shell and a pause it may be in) and reaps it.
  // Closing first means it may already be firing at its target when the kill
  // arrives; owners end a watchdog only once the target is stopped or gone.
  void End();
  // Ends the watchdog without letting it fire: kills it (its group) and waits
  // until it is gone before the write end closes. For a target that another
  // process now guards (a successor gateway's own watchdog).
  void Disarm();
  // Lets go of the watchdog without killing it: closes the write end, so that
  // it terminates its target as if this process had gone, and reaps it in the
  // background once it is done.
  void Abandon();

  ChildProcess watch;  // the watchdog process
  UniqueFd watchW;     // this process's write end of the pipe; never written to
};

}  // namespace velmo::zbserver
