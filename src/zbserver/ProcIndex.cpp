/*
 * Keeps a shared Proc per uid: the uid's hash picks one shard, and one map operation runs under
 * that shard's lock, shared for lookups and exclusive for changes.
 */
#include "zbserver/ProcIndex.h"

#include <functional>
#include <mutex>
#include <utility>

namespace velmo::zbserver {

ProcIndex::shard& ProcIndex::shardOf(const std::string& uid) {
  return shards_[std::hash<std::string>{}(uid) % kShards];
}

const ProcIndex::shard& ProcIndex::shardOf(const std::string& uid) const {
  return shards_[std::hash<std::string>{}(uid) % kShards];
}

std::shared_ptr<Proc> ProcIndex::Find(const std::string& uid) const {
  const shard& s = shardOf(uid);
  std::shared_lock lock(s.mu);
  auto it = s.procs.find(uid);
  return it == s.procs.end() ? nullptr : it->second;
}

void ProcIndex::Put(const std::string& uid, std::shared_ptr<Proc> proc) {
  shard& s = shardOf(uid);
  std::shared_ptr<Proc> old;  // dropped after the lock
  std::unique_lock lock(s.mu);
  auto& slot = s.procs[uid];
  old = std::exchange(slot, std::move(proc));
}

void ProcIndex::Remove(const std::string& uid) {
  shard& s = shardOf(uid);
  // Locals are destroyed in reverse order, so the lock is released before this reference goes; if
  // it was the last one, the Proc's destructor runs without holding up the shard.
  std::shared_ptr<Proc> old;
  std::unique_lock lock(s.mu);
  if (auto it = s.procs.find(uid); it != s.procs.end()) {
    old = std::move(it->second);
    s.procs.erase(it);
  }
}

}  // namespace velmo::zbserver
