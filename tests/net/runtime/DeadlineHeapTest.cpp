// The deadline heap against a plain model: after any mix of listing, moving
// earlier, ignored later deadlines and removal, items come out in deadline
// order and every item knows its place.
#include "net/runtime/DeadlineHeap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace velmo::net {
namespace {

// The heap hands back pointers to these items and keeps its bookkeeping in their slot and at
// fields, so an item must stay at its address while listed. One test steps through single calls by
// hand; the other runs random calls on the heap and on a map of id to earliest deadline, and
// compares the two after each step.
struct Item {
  int id = 0;
  std::uint32_t slot = UINT32_MAX;
  std::int64_t at = INT64_MAX;
};
using Heap = DeadlineHeap<Item, &Item::slot, &Item::at>;

TEST(DeadlineHeap, AnEarlierDeadlineMovesAnItemALaterOneLeavesIt) {
  Heap h;
  Item a{1}, b{2}, c{3};
  EXPECT_TRUE(h.Set(a, 50));
  EXPECT_FALSE(h.Set(b, 60));
  EXPECT_FALSE(h.Set(c, 70));
  EXPECT_FALSE(h.Set(a, 90)) << "listed earlier: stays";
  EXPECT_EQ(a.at, 50);
  EXPECT_TRUE(h.Set(c, 10)) << "moved earlier, now first";
  EXPECT_EQ(h.PopDue(9), nullptr) << "nothing due yet";
  // Both c (10) and a (50) are due at 50; the earlier one comes out and a stays listed.
  EXPECT_EQ(h.PopDue(50), &c);
  EXPECT_EQ(c.slot, Heap::kNotListed);
  EXPECT_EQ(c.at, Heap::kNever);
  h.Remove(a);
  h.Remove(a);  // twice: nothing
  EXPECT_EQ(h.PopDue(100), &b);
  EXPECT_TRUE(h.empty());
}

TEST(DeadlineHeap, MatchesAModelOverAFixedSeedRun) {
  std::mt19937 rng(20270103);
  // Sized once and not grown later, since the heap refers to the elements by address.
  std::vector<Item> items(200);
  for (int i = 0; i < 200; ++i) items[i].id = i;
  Heap h;
  std::map<int, std::int64_t> model;  // id -> deadline
  std::int64_t now = 0;
  for (int step = 0; step < 20000; ++step) {
    Item& it = items[rng() % items.size()];
    switch (rng() % 4) {
      case 0:
      case 1: {
        const std::int64_t at = now + static_cast<std::int64_t>(rng() % 1000);
        h.Set(it, at);
        auto m = model.find(it.id);
        // The model keeps the minimum: 500 followed by 700 stays 500, and a following 300 replaces
        // it.
        if (m == model.end()) model[it.id] = at;
        else if (at < m->second) m->second = at;
        break;
      }
      case 2:
        // The item may not be listed at this point, so removing an absent one is exercised too.
        h.Remove(it);
        model.erase(it.id);
        break;
      default: {
        now += static_cast<std::int64_t>(rng() % 50);
        std::int64_t last = INT64_MIN;
        while (Item* due = h.PopDue(now)) {
          auto m = model.find(due->id);
          ASSERT_NE(m, model.end()) << "step " << step;
          EXPECT_LE(m->second, now);
          EXPECT_GE(m->second, last) << "in deadline order";
          // Taken from the model because popping has already reset the item's own deadline; equal
          // deadlines may come out in either order.
          last = m->second;
          model.erase(m);
        }
        for (const auto& [id, at] : model) EXPECT_GT(at, now) << "left behind though due: " << id;
      }
    }
    ASSERT_EQ(h.size(), model.size());
    for (const auto& [id, at] : model) ASSERT_EQ(items[id].at, at) << "step " << step;
  }
}

}  // namespace
}  // namespace velmo::net
