// The operator's view of the registry: per backend what it does and costs, and
// the start queue. Read without starting anything; the backends are asked
// outside the manager's mutex, as Statuses does.
#include "zbserver/Manager.h"

#include <algorithm>

namespace velmo::zbserver {
namespace {

BackendDetail detailOf(Proc& proc, bool starting, Duration ttl, Duration retryIn) {
  Proc::Activity a = proc.CurrentActivity();
  BackendDetail d;
  d.status = std::move(a.status);
  d.retryIn = retryIn;
  d.connections = a.connections;
  if (starting) {
    // A start in progress is use: the reaper leaves it alone.
    d.state = BackendDetail::State::Starting;
  } else {
    d.state = d.status.Running ? BackendDetail::State::Running : BackendDetail::State::Down;
    d.idle = a.idle;
  }
  if (d.status.Running) {
    d.startedAt = a.startedAt;
    d.uptime = a.uptime;
    d.usage = proc.Usage();
  }
  if (ttl > Duration::zero()) d.reapIn = std::max(ttl - d.idle, Duration::zero());
  return d;
}

// A start that has no port and no process yet.
BackendDetail preparingDetail(Duration ttl) {
  BackendDetail d;
  d.state = BackendDetail::State::Starting;
  if (ttl > Duration::zero()) d.reapIn = ttl;
  return d;
}

}  // namespace

Duration Manager::cooldownLeftLocked(const std::string& uid) {
  auto it = lastFailAt_.find(uid);
  if (it == lastFailAt_.end()) return Duration::zero();
  return std::max(cfg_.RestartCooldown - (clock_.Now() - it->second), Duration::zero());
}

std::map<std::string, BackendDetail> Manager::Details() {
  struct one {
    std::string uid;
    std::shared_ptr<Proc> proc;
    bool starting;
    Duration retryIn;
  };
  std::vector<one> procs;
  std::map<std::string, BackendDetail> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [uid, e] : procs_) procs.push_back({uid, e->proc, e->op != nullptr, cooldownLeftLocked(uid)});
    // A start still getting its port and directories is starting too, here as
    // in Detail: the operator's list and the user's own view agree.
    for (const auto& [uid, e] : preparing_)
      if (!procs_.contains(uid)) out.emplace(uid, preparingDetail(cfg_.IdleTTL));
  }
  for (auto& p : procs) out.emplace(p.uid, detailOf(*p.proc, p.starting, cfg_.IdleTTL, p.retryIn));
  return out;
}

std::optional<BackendDetail> Manager::Detail(const std::string& uid) {
  std::shared_ptr<Proc> proc;
  bool starting = false;
  Duration retryIn{};
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(uid);
    if (it == procs_.end()) {
      if (!preparing_.contains(uid)) return std::nullopt;
      return preparingDetail(cfg_.IdleTTL);
    }
    proc = it->second->proc;
    starting = it->second->op != nullptr;
    retryIn = cooldownLeftLocked(uid);
  }
  return detailOf(*proc, starting, cfg_.IdleTTL, retryIn);
}

Manager::QueueState Manager::StartQueueState() {
  QueueState q;
  q.queued = starts_->Waiting();
  q.running = starts_->Running();
  q.workers = starts_->Workers();
  q.concurrency = cfg_.StartConcurrency;
  return q;
}

}  // namespace velmo::zbserver
