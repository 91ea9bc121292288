#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmo::net {

// Items ordered by a deadline, the earliest first: a binary heap that keeps
// each item's place in it in the item itself (the member Slot), so that an
// item moves or leaves in O(log n) without a search. 16 bytes per item, and
// the items are the caller's: it removes one before destroying it.
template <class T, std::uint32_t T::*Slot>
class DeadlineHeap {
 public:
  static constexpr std::uint32_t kNotListed = UINT32_MAX;

  // Lists t for at; one listed for later moves to at; one listed for at or
  // earlier stays where it is. Returns whether t is now the earliest.
  bool Set(T& t, std::int64_t at) {
    std::uint32_t i = t.*Slot;
    if (i == kNotListed) {
      i = static_cast<std::uint32_t>(items_.size());
      items_.push_back(Entry{at, &t});
      t.*Slot = i;
    } else if (at < items_[i].at) {
      items_[i].at = at;
    } else {
      return false;
    }
    return up(i) == 0;
  }

  void Remove(T& t) {
    const std::uint32_t i = t.*Slot;
    if (i == kNotListed) return;
    t.*Slot = kNotListed;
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
    if (items_.empty() || items_.front().at > now) return nullptr;
    T* t = items_.front().item;
    Remove(*t);
    return t;
  }

  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  // The earliest deadline; only when not empty.
  [[nodiscard]] std::int64_t earliest() const { return items_.front().at; }
  // t's deadline; only when t is listed.
  [[nodiscard]] std::int64_t at(const T& t) const { return items_[t.*Slot].at; }

 private:
  struct Entry {
    std::int64_t at;
    T* item;
  };

  void place(std::uint32_t i, Entry e) {
    items_[i] = e;
    e.item->*Slot = i;
  }
  std::uint32_t up(std::uint32_t i) {
    const Entry e = items_[i];
    while (i > 0) {
      const std::uint32_t parent = (i - 1) / 2;
      if (items_[parent].at <= e.at) break;
      place(i, items_[parent]);
      i = parent;
    }
    place(i, e);
    return i;
  }
  void down(std::uint32_t i) {
    const Entry e = items_[i];
    const std::size_t n = items_.size();
    for (;;) {
      std::size_t child = 2 * static_cast<std::size_t>(i) + 1;
      if (child >= n) break;
      if (child + 1 < n && items_[child + 1].at < items_[child].at) ++child;
      if (e.at <= items_[child].at) break;
      place(i, items_[child]);
      i = static_cast<std::uint32_t>(child);
    }
    place(i, e);
  }

  std::vector<Entry> items_;
};

}  // namespace velmo::net
