#include "base/Histogram.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "base/Counter.h"
#include "base/Sharded.h"

namespace velmo {
namespace {

constexpr std::array<std::int64_t, 3> kBounds = {10, 20, 30};

// A value equal to a bound is counted at that bound; above the last, in the open bucket.
TEST(Histogram, BucketEdges) {
  struct Case {
    std::int64_t value;
    std::vector<std::uint64_t> cumulative;
  };
  const Case cases[] = {
      {-5, {1, 1, 1, 1}}, {0, {1, 1, 1, 1}},  {10, {1, 1, 1, 1}}, {11, {0, 1, 1, 1}},
      {20, {0, 1, 1, 1}}, {30, {0, 0, 1, 1}}, {31, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Histogram h(kBounds);
    h.Observe(c.value);
    Histogram::Snapshot s = h.Read();
    EXPECT_EQ(s.cumulative, c.cumulative) << c.value;
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.sum, c.value);
  }
}

// Many threads at once: nothing is lost, and the open bucket equals the count.
TEST(Histogram, ConcurrentObservationsAndCountsAddUp) {
  constexpr int kThreads = 8, kEach = 20000;
  Histogram h(kBounds);
  Counter counter;
  struct Shard {
    std::atomic<std::uint64_t> n{0};
  };
  Sharded<Shard> sharded;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        h.Observe((t * kEach + i) % 40);
        counter.Add();
        sharded.Local().n.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : threads) th.join();
  Histogram::Snapshot s = h.Read();
  constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kEach;
  EXPECT_EQ(s.count, kTotal);
  EXPECT_EQ(s.cumulative.back(), kTotal);
  // Values 0..39 equally often: 11 of 40 at most 10, 21 at most 20, 31 at most 30.
  EXPECT_EQ(s.cumulative[0], kTotal / 40 * 11);
  EXPECT_EQ(s.cumulative[1], kTotal / 40 * 21);
  EXPECT_EQ(s.cumulative[2], kTotal / 40 * 31);
  EXPECT_EQ(s.sum, static_cast<std::int64_t>(kTotal / 40 * (39 * 40 / 2)));
  EXPECT_EQ(counter.Value(), kTotal);
  std::uint64_t shardSum = 0;
  sharded.ForEach([&](const Shard& sh) { shardSum += sh.n.load(); });
  EXPECT_EQ(shardSum, kTotal);

  Histogram::Snapshot twice = s;
  twice.Add(s);
  EXPECT_EQ(twice.count, 2 * kTotal);
  EXPECT_EQ(twice.cumulative[1], 2 * s.cumulative[1]);
}

}  // namespace
}  // namespace velmo
