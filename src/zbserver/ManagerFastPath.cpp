// The fast path of UserUpstream: a request for a backend that already runs
// costs no thread hop and no lock wait, only the liveness test.
#include <boost/url/parse.hpp>

#include "zbserver/Manager.h"

namespace velmo::zbserver {

std::optional<Upstream> Manager::TryUserUpstream(const std::string& uid) {
  std::shared_ptr<Proc> proc;
  {
    // The manager's lock can be held across a backend start (statuses, reaping).
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = procs_.find(uid);
    if (it == procs_.end() || it->second->retired.load()) return std::nullopt;
    proc = it->second->proc;
  }
  std::optional<Status> st = proc->TryTouchRunning();
  if (!st) return std::nullopt;
  const std::string text = "http://" + st->Addr;
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::nullopt;  // the slow path reports the address error
  Upstream up;
  up.Target = *url;
  up.Token = st->Token;
  return up;
}

}  // namespace velmo::zbserver
