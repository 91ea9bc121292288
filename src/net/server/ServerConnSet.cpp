#include "net/server/ServerConnSet.h"

#include "net/server/ServerConn.h"
#include "net/server/ServerStats.h"

namespace velmo::net {

bool ServerConnSet::Add(const std::shared_ptr<ServerConn>& c) {
  // Declared before the lock, so released after it.
  std::shared_ptr<ServerConn> victim;
  std::unique_lock lock(mu_);
  const bool added = addLocked(c, victim);
  lock.unlock();
  ServerStats& stats = ServerStats::Global();
  if (added) stats.open.fetch_add(1, std::memory_order_relaxed);
  else if (!closing_.load()) stats.refusedCap.Add();
  if (victim) {
    stats.idleClosedForRoom.Add();
    asio::post(victim->executor(), [victim] { victim->CloseForRoom(); });
  }
  return added;
}

bool ServerConnSet::addLocked(const std::shared_ptr<ServerConn>& c, std::shared_ptr<ServerConn>& victim) {
  // Checked under the lock: BeginClose either sees c or c sees the closing flag.
  if (closing_.load()) return false;
  // A connection told to close is counted until it has: a burst that arrives
  // at the cap closes one idle connection per newcomer, and the set passes the
  // cap by no more than the closes still on their way.
  std::string_view addr = limits_.maxConnsPerAddr > 0 ? c->peerHost() : std::string_view();
  std::size_t* fromAddr = nullptr;
  bool madeRoom = false;  // a close for this address frees a place in all as well
  if (!addr.empty()) {
    fromAddr = &perAddr_[std::string(addr)];
    if (*fromAddr >= limits_.maxConnsPerAddr) {
      if (!closeOldestIdleLocked(addr, victim)) {
        if (*fromAddr == 0) perAddr_.erase(std::string(addr));
        return false;
      }
      madeRoom = true;
    }
  }
  if (limits_.maxConns > 0 && !madeRoom && conns_.size() >= limits_.maxConns &&
      !closeOldestIdleLocked({}, victim)) {
    if (fromAddr != nullptr && *fromAddr == 0) perAddr_.erase(std::string(addr));
    return false;
  }
  conns_.emplace(c.get(), c);
  if (fromAddr != nullptr) ++*fromAddr;
  return true;
}

bool ServerConnSet::closeOldestIdleLocked(std::string_view addr, std::shared_ptr<ServerConn>& victim) {
  // A scan of every connection, only at a cap: the connections keep no shared
  // order of their own, which would cost every request a lock.
  const ServerConn* oldest = nullptr;
  std::int64_t oldestKey = 0;
  for (auto& [key, weak] : conns_) {
    const std::int64_t k = key->idleKey();
    if (k == ServerConn::kNotIdle || key->evicting()) continue;
    if (!addr.empty() && key->peerHost() != addr) continue;
    if (oldest == nullptr || k < oldestKey) {
      oldest = key;
      oldestKey = k;
    }
  }
  if (oldest == nullptr) return false;
  victim = conns_[oldest].lock();
  if (!victim) return true;  // being destroyed: its place is free already
  victim->MarkEvicting();
  return true;
}

void ServerConnSet::Remove(const ServerConn* c) {
  std::lock_guard lock(mu_);
  if (conns_.erase(c) == 0) return;
  ServerStats::Global().open.fetch_sub(1, std::memory_order_relaxed);
  if (limits_.maxConnsPerAddr > 0 && !c->peerHost().empty()) {
    auto it = perAddr_.find(std::string(c->peerHost()));
    if (it != perAddr_.end() && --it->second == 0) perAddr_.erase(it);
  }
  if (conns_.empty()) emptied_.notify_all();
}

std::vector<std::shared_ptr<ServerConn>> ServerConnSet::BeginClose() {
  std::lock_guard lock(mu_);
  closing_.store(true);
  return liveLocked();
}

std::vector<std::shared_ptr<ServerConn>> ServerConnSet::Snapshot() {
  std::lock_guard lock(mu_);
  return liveLocked();
}

std::vector<std::shared_ptr<ServerConn>> ServerConnSet::liveLocked() {
  std::vector<std::shared_ptr<ServerConn>> out;
  out.reserve(conns_.size());
  for (auto& [key, weak] : conns_)
    if (auto c = weak.lock()) out.push_back(std::move(c));  // one being destroyed is on its way out
  return out;
}

bool ServerConnSet::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, deadline, [&] { return conns_.empty(); });
}

bool ServerConnSet::ChargeHeader(std::size_t n) {
  const std::size_t before = headerBytes_.fetch_add(n, std::memory_order_relaxed);
  if (before + n > limits_.headerBytes) {
    headerBytes_.fetch_sub(n, std::memory_order_relaxed);
    headerFlood_.store(true, std::memory_order_relaxed);
    return false;
  }
  ServerStats::Global().headerBytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  if (before + n > limits_.headerBytes / 2) headerFlood_.store(true, std::memory_order_relaxed);
  return true;
}

bool ServerConnSet::RefundHeader(std::size_t n) {
  const std::size_t after = headerBytes_.fetch_sub(n, std::memory_order_relaxed) - n;
  ServerStats::Global().headerBytes.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  if (after > limits_.headerBytes / 8 || !headerFlood_.load(std::memory_order_relaxed)) return false;
  return headerFlood_.exchange(false, std::memory_order_relaxed);
}

}  // namespace velmo::net
