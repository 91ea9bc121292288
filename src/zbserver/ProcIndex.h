#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace velmo::zbserver {

class Proc;

// The registered backends that no start is busy with, by uid: what the
// request fast path looks up. Split into shards, each with a lock of its own
// that is only ever held for one map operation, so readers never wait for the
// manager's bookkeeping, a start, or each other beyond a moment.
class ProcIndex {
 public:
  // The uid's backend; null when none is indexed.
  [[nodiscard]] std::shared_ptr<Proc> Find(const std::string& uid) const;
  void Put(const std::string& uid, std::shared_ptr<Proc> proc);
  void Remove(const std::string& uid);

 private:
  static constexpr std::size_t kShards = 16;
  struct shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Proc>> procs;
  };
  shard& shardOf(const std::string& uid);
  [[nodiscard]] const shard& shardOf(const std::string& uid) const;

  std::array<shard, kShards> shards_;
};

}  // namespace velmo::zbserver
