#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmo::net {

// Items ordered by a deadline, the earliest first: a binary heap of pointers
// to the items, each of which keeps its deadline (the member At: read by its
// owner without a look into the heap) and its place in the heap (Slot: an
// item moves or leaves in O(log n) without a search). 8 bytes per item in the
// heap; the items are the caller's: it removes one before destroying it.
template <class T, std::uint32_t T::*Slot, std::int64_t T::*At>
class DeadlineHeap {
 public:
  static constexpr std::uint32_t kNotListed = UINT32_MAX;
  // The deadline of an item that is not listed (the heap sets it on removal).
  static constexpr std::int64_t kNever = INT64_MAX;

  // Lists t for at; one listed for later moves to at; one listed for at or
  // earlier stays where it is. Returns whether t is now the earliest. A new
  // item starts with Slot kNotListed and At kNever.
  bool Set(T& t, std::int64_t at) {
    std::uint32_t i = t.*Slot;
    if (i == kNotListed) {
      i = static_cast<std::uint32_t>(items_.size());
      items_.push_back(&t);
      t.*Slot = i;
    } else if (at >= t.*At) {
      return false;
    }
    t.*At = at;
    return up(i) == 0;
  }

  void Remove(T& t) {
    const std::uint32_t i = t.*Slot;
    if (i == kNotListed) return;
    t.*Slot = kNotListed;
    t.*At = kNever;
    const std::uint32_t last = static_cast<std::uint32_t>(items_.size() - 1);
    if (i != last) {
      place(i, items_[last]);
      items_.pop_back();
      down(up(i));
    } else {
      items_.pop_back();
    }
  }

  // The earliest item if its deadline is at now or before, taken off; else null.
  T* PopDue(std::int64_t now) {
    if (items_.empty() || items_.front()->*At > now) return nullptr;
    T* t = items_.front();
    Remove(*t);
    return t;
  }

  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  // The earliest deadline; only when not empty.
  [[nodiscard]] std::int64_t earliest() const { return items_.front()->*At; }

 private:
  void place(std::uint32_t i, T* e) {
    items_[i] = e;
    e->*Slot = i;
  }
  std::uint32_t up(std::uint32_t i) {
    T* const e = items_[i];
    while (i > 0) {
      const std::uint32_t parent = (i - 1) / 2;
      if (items_[parent]->*At <= e->*At) break;
      place(i, items_[parent]);
      i = parent;
    }
    place(i, e);
    return i;
  }
  void down(std::uint32_t i) {
    T* const e = items_[i];
    const std::size_t n = items_.size();
    for (;;) {
      std::size_t child = 2 * static_cast<std::size_t>(i) + 1;
      if (child >= n) break;
      if (child + 1 < n && items_[child + 1]->*At < items_[child]->*At) ++child;
      if (e->*At <= items_[child]->*At) break;
      place(i, items_[child]);
      i = static_cast<std::uint32_t>(child);
    }
    place(i, e);
  }

  std::vector<T*> items_;
};

}  // namespace velmo::net
