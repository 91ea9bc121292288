#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmo {

// Observations counted by upper bound, with their sum, in integer units
// (nanoseconds for durations). A value falls into the first bucket whose
// bound is not below it (a value equal to a bound is counted at that bound);
// values above the last bound go to the open bucket. Relaxed atomics: Observe
// never blocks and never allocates.
class Histogram {
 public:
  // What Read returns; Add folds another histogram's of the same bounds in.
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then the open bucket (== count)
    std::uint64_t count = 0;
    std::int64_t sum = 0;
    void Add(const Snapshot& other);
  };

  // bounds: strictly increasing; the span must outlive the histogram.
  explicit Histogram(std::span<const std::int64_t> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(std::int64_t value);
  // The counts, cumulative as the text format wants them. Taken while other
  // threads observe, it may count an observation in its bucket before its
  // sum; its count is always the total of its buckets.
  [[nodiscard]] Snapshot Read() const;
  [[nodiscard]] std::span<const std::int64_t> bounds() const { return bounds_; }

 private:
  std::span<const std::int64_t> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<std::int64_t> sum_{0};
};

}  // namespace velmo
