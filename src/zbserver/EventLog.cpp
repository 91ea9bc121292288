/*
 * Keeps the latest events in a vector that grows to its capacity and is then overwritten in a
 * circle from next_, all under one mutex.
 */
#include "zbserver/EventLog.h"

#include <algorithm>
#include <utility>

namespace velmo::zbserver {

EventLog::EventLog(Clock& clock, std::size_t capacity) : clock_(clock), capacity_(std::max<std::size_t>(capacity, 1)) {}

void EventLog::Add(std::string uid, std::string kind, std::string detail) {
  Event e{clock_.WallNow(), std::move(uid), std::move(kind), std::move(detail)};
  std::lock_guard lock(mu_);
  if (ring_.size() < capacity_) {
    ring_.push_back(std::move(e));
    return;
  }
  // With capacity 3, the fourth event replaces slot 0 and next_ becomes 1, so Recent then reads
  // slots 1, 2, 0.
  ring_[next_] = std::move(e);
  next_ = (next_ + 1) % capacity_;
}

std::vector<EventLog::Event> EventLog::Recent() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  out.reserve(ring_.size());
  // Once full, the oldest sits where the next one goes.
  for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(next_ + i) % ring_.size()]);
  return out;
}

}  // namespace velmo::zbserver
