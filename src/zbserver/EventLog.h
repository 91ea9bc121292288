#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Time.h"

namespace velmo::zbserver {

// The most recent lifecycle events of the backends, for the operator: a ring
// of fixed capacity, the oldest event dropped for a new one. Safe to use from
// several threads; an Add takes the mutex for a copy only.
class EventLog {
 public:
  static constexpr std::size_t kDefaultCapacity = 200;

  struct Event {
    WallTime at;         // when it was noted, on the wall clock
    std::string uid;     // whose backend; empty when it concerns none
    std::string kind;    // "start_requested", "ready", "start_failed", "stopped", ...
    std::string detail;  // the rest, as the log line has it: "addr=127.0.0.1:17400 pid=4242"

    bool operator==(const Event&) const = default;
  };

  // clock stamps the events and must outlive the log. A capacity of 0 becomes 1.
  explicit EventLog(Clock& clock, std::size_t capacity = kDefaultCapacity);

  void Add(std::string uid, std::string kind, std::string detail);
  // The events held, oldest first.
  [[nodiscard]] std::vector<Event> Recent() const;
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }

 private:
  Clock& clock_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Event> ring_;  // grows to capacity_, then next_ is overwritten
  std::size_t next_ = 0;     // the slot of the next event once the ring is full
};

}  // namespace velmo::zbserver
