// The fast path of UserBackend: a request for a backend that already runs
// costs no thread hop and no coroutine of its own, only the liveness test.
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
