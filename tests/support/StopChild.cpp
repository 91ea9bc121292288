/*
 * Signals the child, then polls for its exit instead of blocking, so that the grace period can be
 * enforced.
 */
#include "support/StopChild.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace velmo::testing {

void StopChild(pid_t pid, int sig, std::chrono::milliseconds grace) {
  // kill() would take 0 or a negative pid as a process group.
  if (pid <= 0) return;
  ::kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmo::testing
