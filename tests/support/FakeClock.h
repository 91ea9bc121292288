#pragma once

#include <mutex>

#include "base/Clock.h"

namespace velmo {

// A clock for tests: time stands still until Advance or SleepFor moves it.
// SleepFor returns at once after moving both readings forward, so a loop
// that polls with pauses runs through its whole schedule without waiting.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-05-01T13:04:05Z on the wall clock.
  FakeClock();
  explicit FakeClock(WallTime wallStart);

  MonoTime Now() override;
  WallTime WallNow() override;
  void SleepFor(Duration d) override;

  // Moves both readings forward by d (nothing for d <= 0).
  void Advance(Duration d);
  // Sets the wall clock alone, as when the system time is changed; the
  // monotonic reading does not move.
  void SetWall(WallTime t);
  // Total time passed in SleepFor so far.
  [[nodiscard]] Duration Slept();

 private:
  std::mutex mu_;
  MonoTime mono_;
  WallTime wall_;
  Duration slept_{};
};

}  // namespace velmo
