#include "support/FakeClock.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock;
  EXPECT_EQ(FormatRFC3339(clock.WallNow(), false), "2024-05-01T13:04:05Z");
  const MonoTime m0 = clock.Now();
  const WallTime w0 = clock.WallNow();
  EXPECT_EQ(clock.Now(), m0);

  clock.Advance(90s);
  clock.SleepFor(150ms);
  clock.SleepFor(-1s);  // ignored, like a real sleep
  clock.Advance(-1s);
  EXPECT_EQ(clock.Now() - m0, 90150ms);
  EXPECT_EQ(clock.WallNow() - w0, 90150ms);
  EXPECT_EQ(clock.Slept(), 150ms);

  // A wall-clock jump leaves the monotonic reading, and so elapsed times, alone.
  clock.SetWall(w0 - 1h);
  EXPECT_EQ(clock.WallNow(), w0 - 1h);
  EXPECT_EQ(clock.Now() - m0, 90150ms);
}

TEST(SystemClock, IsOneProcessWideClockThatMovesForward) {
  Clock& c = SystemClock();
  EXPECT_EQ(&c, &SystemClock());
  const MonoTime a = c.Now();
  c.SleepFor(1ms);
  EXPECT_GE(c.Now() - a, 1ms);
  EXPECT_GT(c.WallNow(), WallTime(std::chrono::seconds(1714568645)));
}

}  // namespace
}  // namespace velmo
