// The fast path of UserBackend: a request for a backend that already runs
// costs no thread hop, no coroutine of its own, no system call and no lock
// that a registration or a start holds (the
// backend's liveness is a flag the child reaper keeps).
#include "zbserver/Manager.h"

namespace velmo::zbserver {

std::shared_ptr<const net::Backend> Manager::TryUserBackend(const std::string& uid) {
  // The index, not the manager's mutex: registrations and starts of other
  // users never hold up a request for a backend that runs.
  std::shared_ptr<Proc> proc = index_.Find(uid);
  return proc ? proc->TryTouchBackend() : nullptr;  // an address error is the slow path's to report
}

}  // namespace velmo::zbserver
