/*
 * Pins down the text and the rounding of durations with tables of inputs and expected results.
 * Formatting and rounding are tested apart first, then the log form, whose results equal rounding
 * to a millisecond and formatting what is left. The tests share no state beyond two limit
 * constants, so they can run in any order.
 */
#include "base/Duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmo {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

struct FormatCase {
  Duration in;
  std::string_view want;
};

TEST(FormatDuration, ChoosesUnitsLikeTheLogAndErrorTexts) {
  // The smallest duration has a magnitude one nanosecond above the largest, so negating it in 64
  // bits overflows; the last row covers that edge.
  const FormatCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {2200us, "2.2ms"},
      {15ms, "15ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(RoundDuration, HalvesAwayFromZeroAndSaturates) {
  struct Case {
    Duration d, m, want;
  };
  // Saturation also starts below the limit itself: kMax - 1ms ends in 36.853775807s, and the next
  // whole second lies above kMax, so kMax comes back.
  const Case cases[] = {
      {7ns, 2ns, 8ns},
      {-7ns, 2ns, -8ns},
      {1499us, 1ms, 1ms},
      {1500us, 1ms, 2ms},
      {-1500us, 1ms, -2ms},
      {-1499us, 1ms, -1ms},
      {5ns, 0ns, 5ns},   // no rounding unit
      {5ns, -3ns, 5ns},
      {kMax, 1ms, kMax},  // would overflow upwards
      {kMin, 1ms, kMin},
      {kMax - 1ms, 1s, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << c.d.count() << " by " << c.m.count();
}

TEST(FormatLogDuration, RoundsToMillisecondsAndUsesTheLogForm) {
  // Rounding comes before the choice of unit: 999500us becomes 1000ms and so prints as "1s".
  const FormatCase cases[] = {
      {0ns, "0s"},
      {499us, "0s"},  // rounds to zero
      {500us, "1ms"},
      {-500us, "-1ms"},
      {1234567ns, "1ms"},
      {15400us, "15ms"},
      {15500us, "16ms"},
      {999499us, "999ms"},
      {999500us, "1s"},
      {1500ms, "1.5s"},
      {1s + 100ms, "1.1s"},
      {60s, "1m0s"},
      {2min + 3004ms, "2m3.004s"},
      {2min + 3004400us, "2m3.004s"},
      {2min + 3004500us, "2m3.005s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0s"},
      {-61500ms, "-1m1.5s"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(FormatLogDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace velmo
