/*
 * Observe does little work, one binary search and two relaxed adds, and Read turns the separate
 * bucket counts into running totals.
 */
#include "base/Histogram.h"

#include <algorithm>

namespace velmo {

Histogram::Histogram(std::span<const std::int64_t> bounds)
    : bounds_(bounds), buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(std::int64_t value) {
  // With bounds 10 and 20, a value of 10 gives index 0, 11 gives 1, and 21 gives 2, the open
  // bucket.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  buckets_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void Histogram::Snapshot::Add(const Snapshot& other) {
  // Growing lets a default Snapshot, whose vector is empty, serve as the start of a sum.
  if (cumulative.size() < other.cumulative.size()) cumulative.resize(other.cumulative.size());
  for (std::size_t i = 0; i < other.cumulative.size(); ++i) cumulative[i] += other.cumulative[i];
  count += other.count;
  sum += other.sum;
}

}  // namespace velmo
