#include "zbserver/Watchdog.h"

#include <signal.h>

namespace velmo::zbserver {

Watchdog& Watchdog::operator=(Watchdog&& o) noexcept {
  if (this != &o) {
    End();
    watch = std::move(o.watch);
    watchW = std::move(o.watchW);
  }
  return *this;
}

void Watchdog::End() {
  watchW.reset();
  if (watch) {
    // The watchdog leads its own group and is not reaped yet, so the group id is still its own.
    watch.Signal(SIGKILL, true);
    // Reaped here, not in the background: a gateway that exits right after
    // stopping its backends must leave no watchdog behind, not even one still
    // dying. A shell killed in `read` is gone at once.
    watch.Wait();
  }
}

void Watchdog::Disarm() {
  if (watch) {
    // The shell waits in `read` while the write end is open; killed there, it
    // never reaches its kill commands.
    watch.Signal(SIGKILL, true);
    watch.Wait();
  }
  watchW.reset();
}

void Watchdog::Abandon() {
  watchW.reset();
  watch.ReapInBackground();
}

}  // namespace velmo::zbserver
