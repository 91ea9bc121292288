// The fast path of UserBackend: a request for a backend that already runs
// costs no thread hop, no coroutine of its own and no system call (the
// backend's liveness is a flag the child reaper keeps).
#include "zbserver/Manager.h"

namespace velmo::zbserver {

std::shared_ptr<const net::Backend> Manager::TryUserBackend(const std::string& uid) {
  std::shared_ptr<Proc> proc;
  {
    // Held only for bookkeeping, never through a start or stop.
    std::lock_guard lock(mu_);
    auto it = procs_.find(uid);
    if (it == procs_.end() || it->second->op) return nullptr;
    proc = it->second->proc;
  }
  return proc->TryTouchBackend();  // an address error is the slow path's to report
}

}  // namespace velmo::zbserver
