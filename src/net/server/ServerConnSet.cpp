#include "net/server/ServerConnSet.h"

namespace velmo::net {

bool ServerConnSet::Add(const std::shared_ptr<ServerConn>& c) {
  std::lock_guard lock(mu_);
  // Checked under the lock: BeginClose either sees c or c sees the closing flag.
  if (closing_.load()) return false;
  conns_.emplace(c.get(), c);
  return true;
}

void ServerConnSet::Remove(const ServerConn* c) {
  std::lock_guard lock(mu_);
  if (conns_.erase(c) > 0 && conns_.empty()) emptied_.notify_all();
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

}  // namespace velmo::net
