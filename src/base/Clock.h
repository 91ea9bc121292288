#pragma once

#include <chrono>

#include "base/Duration.h"
#include "base/Time.h"

namespace velmo {

// A monotonic reading: only differences between readings mean anything.
using MonoTime = std::chrono::steady_clock::time_point;

// The time seam: code that measures elapsed time, stamps wall-clock times or
// pauses takes a Clock, so that tests can drive time with a FakeClock instead
// of sleeping. Implementations are safe to call from several threads.
class Clock {
 public:
  virtual ~Clock() = default;
  // The monotonic reading, for elapsed times and deadlines.
  virtual MonoTime Now() = 0;
  // The wall-clock time, for timestamps shown to people and other programs.
  virtual WallTime WallNow() = 0;
  // Pauses the calling thread for d (nothing for d <= 0).
  virtual void SleepFor(Duration d) = 0;
};

// The process-wide real clock.
Clock& SystemClock();

}  // namespace velmo
