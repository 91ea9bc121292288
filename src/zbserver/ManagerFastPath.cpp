// The fast path of UserUpstream: a request for a backend that already runs
// costs no thread hop and no coroutine of its own, only the liveness test.
#include <boost/url/parse.hpp>

#include "zbserver/Manager.h"

namespace velmo::zbserver {

std::optional<net::Upstream> Manager::TryUserUpstream(const std::string& uid) {
  std::shared_ptr<Proc> proc;
  {
    // Held only for bookkeeping, never through a start or stop.
    std::lock_guard lock(mu_);
    auto it = procs_.find(uid);
    if (it == procs_.end() || it->second->op) return std::nullopt;
    proc = it->second->proc;
  }
  std::optional<Status> st = proc->TryTouchRunning();
  if (!st) return std::nullopt;
  const std::string text = "http://" + st->Addr;
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::nullopt;  // the slow path reports the address error
  net::Upstream up;
  up.Target = *url;
  up.Token = st->Token;
  return up;
}

}  // namespace velmo::zbserver
