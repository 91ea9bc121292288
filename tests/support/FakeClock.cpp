#include "support/FakeClock.h"

namespace velmo {

using namespace std::chrono;

// 2024-05-01T13:04:05Z.
FakeClock::FakeClock() : FakeClock(WallTime(seconds(1714568645))) {}

// The monotonic reading starts well away from the clock's zero, so that
// code subtracting a timeout from "now" stays in range.
FakeClock::FakeClock(WallTime wallStart) : mono_(MonoTime(hours(24 * 365))), wall_(wallStart) {}

MonoTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return mono_;
}

WallTime FakeClock::WallNow() {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::SleepFor(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  mono_ += d;
  wall_ += duration_cast<WallTime::duration>(d);
  slept_ += d;
}

void FakeClock::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  mono_ += d;
  wall_ += duration_cast<WallTime::duration>(d);
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

Duration FakeClock::Slept() {
  std::lock_guard lock(mu_);
  return slept_;
}

}  // namespace velmo
