/*
 * Each exchange adds to and subtracts from the slot of the thread it runs on, and readers sum the
 * open counts and take the latest end over the slots.
 */
#include "net/proxy/UseMeter.h"

#include <algorithm>

namespace velmo::net {

void UseMeter::Begin() { slots_.Local().open.fetch_add(1, std::memory_order_relaxed); }

void UseMeter::End() {
  Slot& s = slots_.Local();
  // The end time first: a reader that sees no exchange open sees its end.
  const std::int64_t now = clock_.Now().time_since_epoch().count();
  if (now > s.lastEnd.load(std::memory_order_relaxed)) s.lastEnd.store(now, std::memory_order_relaxed);
  s.open.fetch_sub(1, std::memory_order_release);
}

std::int64_t UseMeter::Open() const {
  std::int64_t n = 0;
  slots_.ForEach([&](const Slot& s) { n += s.open.load(std::memory_order_acquire); });
  // An exchange may begin in one slot and end in another, so a fold that meets only its end can
  // fall below zero.
  return std::max<std::int64_t>(n, 0);
}

std::optional<MonoTime> UseMeter::LastEnd() const {
  std::int64_t last = kNever;
  slots_.ForEach([&](const Slot& s) { last = std::max(last, s.lastEnd.load(std::memory_order_relaxed)); });
  if (last == kNever) return std::nullopt;
  return MonoTime(MonoTime::duration(last));
}

}  // namespace velmo::net
