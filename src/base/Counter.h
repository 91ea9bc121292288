#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmo {

// The size of a cache line: what a counter written by several threads is
// padded to, so that it never shares its line with a neighbour's.
inline constexpr std::size_t kCacheLine = 64;

// A count that only grows, bumped from any thread: one relaxed atomic on a
// cache line of its own. For events that are rare next to requests (starts,
// stops, refusals); counts bumped per request live in per-thread shards
// (Sharded.h). A read may lag adds under way on other threads.
class alignas(kCacheLine) Counter {
 public:
  void Add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

}  // namespace velmo
