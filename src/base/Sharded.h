#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/Counter.h"

namespace velmo {

// A small number per thread, handed out in the order threads first ask; the
// threads that count requests (the I/O threads) thus get shards of their own.
std::size_t ThreadShardIndex();
// How many shards a Sharded has: the CPUs the process may run on, rounded up
// to a power of two, at most 16.
std::size_t ShardCount();

// Per-thread copies of T for counts bumped at request rate: each thread
// works on its own shard, on cache lines no other shard shares, so counting
// costs a relaxed add on a line that stays in the thread's cache. Readers fold
// every shard. Threads beyond the shard count share shards, which stays
// correct (T's members are atomics), only slower.
template <class T>
class Sharded {
 public:
  // Every shard is made as T(args...).
  template <class... A>
  explicit Sharded(const A&... args) {
    const std::size_t n = ShardCount();
    slots_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>(args...));
  }

  // This thread's shard.
  T& Local() { return slots_[ThreadShardIndex() & (slots_.size() - 1)]->value; }

  template <class F>
  void ForEach(F&& f) const {
    for (const auto& s : slots_) f(std::as_const(s->value));
  }

 private:
  struct alignas(kCacheLine) Slot {
    template <class... A>
    explicit Slot(const A&... args) : value(args...) {}
    T value;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace velmo
