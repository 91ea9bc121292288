/*
 * Gives each thread a fixed number on its first call and works out the shard count once per
 * process.
 */
#include "base/Sharded.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>

namespace velmo {

std::size_t ThreadShardIndex() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
}

std::size_t ShardCount() {
  static const std::size_t n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    // Six CPUs give 8 shards; Sharded::Local masks with the count minus one, which needs a power
    // of two.
    return std::bit_ceil(static_cast<std::size_t>(std::clamp(cpus, 1, 16)));
  }();
  return n;
}

}  // namespace velmo
