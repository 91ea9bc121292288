#pragma once

#include <array>
#include <cstdint>

#include "base/Counter.h"
#include "base/Histogram.h"

namespace velmo::zbserver {

// Upper bounds of the start durations, in nanoseconds: 50 ms to 60 s.
inline constexpr std::array<std::int64_t, 11> kStartDurationBounds = {
    50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000,
    5'000'000'000, 10'000'000'000, 15'000'000'000, 30'000'000'000, 60'000'000'000};

// Upper bounds of the waits for a start slot, in nanoseconds: 1 ms to 30 s.
inline constexpr std::array<std::int64_t, 11> kStartQueueWaitBounds = {
    1'000'000, 5'000'000, 25'000'000, 100'000'000, 250'000'000, 500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000};

// The manager's own counts, kept always (they change at the pace of starts and
// stops, never per request) and read by the metrics page.
struct ManagerStats {
  Counter startsOK;        // the backend runs afterwards
  Counter startsFailed;    // the start ended without a running backend
  Counter startsCooldown;  // a start refused: the uid's last one failed too recently
  Histogram startDuration{kStartDurationBounds};  // of the starts counted ok or failed
  Counter startsExpired;   // a start given up unstarted: it waited for a start slot past the ready timeout
  Histogram startQueueWait{kStartQueueWaitBounds};  // time each start waited for a start slot
  Counter stopsStop;       // Stop (an operator, or a restart)
  Counter stopsShutdown;   // StopAll
  Counter stopsIdle;       // ReapIdle
};

}  // namespace velmo::zbserver
