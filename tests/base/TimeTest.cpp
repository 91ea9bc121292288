/*
 * Checks conversion between wall-clock times and RFC 3339 text in both directions, in UTC and with
 * a local offset. The fixed instants serve several tables, so a formatting row and a parsing row
 * often describe the same moment. Strict parsing gives no value for a time out of range, while the
 * clamped form gives the nearest end; both reject malformed text. Only the local-zone test touches
 * process state, the TZ variable, and its fixture puts that back.
 */
#include "base/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmo {
namespace {

using namespace std::chrono;

// Adding days to nanoseconds gives nanoseconds; the cast then fits the sum to the tick of
// WallTime.
WallTime at(sys_days day, nanoseconds sinceMidnight = {}) {
  return WallTime(duration_cast<WallTime::duration>(day.time_since_epoch() + sinceMidnight));
}

const WallTime kWebhookTime = at(2025y / January / 31, 8h + 15min + 30s);
// The two ends of a signed 64-bit count of nanoseconds from 1970, which reach from 1677 to 2262.
const WallTime kMaxTime = WallTime(nanoseconds::max());
const WallTime kMinTime = WallTime(nanoseconds::min());

TEST(FormatRFC3339, UTCWithAndWithoutFraction) {
  struct Case {
    WallTime t;
    bool nanos;
    std::string_view want;
  };
  // Seconds are rounded down before 1970 as well: -1500ms is second -2 plus 500ms, hence
  // 23:59:58.5.
  const Case cases[] = {
      {WallTime{}, false, "1970-01-01T00:00:00Z"},
      {kWebhookTime, false, "2025-01-31T08:15:30Z"},
      {kWebhookTime + 999ms, false, "2025-01-31T08:15:30Z"},  // cut off, not rounded
      {kWebhookTime, true, "2025-01-31T08:15:30Z"},
      {kWebhookTime + 500ms, true, "2025-01-31T08:15:30.5Z"},
      {kWebhookTime + 123456789ns, true, "2025-01-31T08:15:30.123456789Z"},
      {kWebhookTime + 1ns, true, "2025-01-31T08:15:30.000000001Z"},
      {kWebhookTime + 120us, true, "2025-01-31T08:15:30.00012Z"},
      {at(2024y / February / 29, 23h + 59min + 59s), false, "2024-02-29T23:59:59Z"},
      // Before the epoch the fraction counts up from the earlier second.
      {WallTime{} - 1ns, true, "1969-12-31T23:59:59.999999999Z"},
      {WallTime{} - 1500ms, true, "1969-12-31T23:59:58.5Z"},
      {kMaxTime, true, "2262-04-11T23:47:16.854775807Z"},
      {kMinTime, true, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.nanos), c.want) << c.want;
}

// Sets TZ for one test and restores it afterwards. POSIX zone strings need no
// time zone database.
class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into a string because a later setenv may invalidate the pointer from
    // getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    // The C library keeps the zone it last read, so the restored TZ is sure to take effect only
    // after tzset.
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from a TZ set to empty text, so TearDown then
  // removes the variable.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, WritesTheLocalOffsetOrZ) {
  struct Case {
    const char* tz;
    bool nanos;
    std::string_view want;
  };
  const WallTime t = kWebhookTime + 250ms;
  // POSIX zone strings count the offset westwards, opposite to RFC 3339: "CST-8" lies eight hours
  // east and prints +08:00, "EST5" lies five hours west and prints -05:00.
  const Case cases[] = {
      {"UTC0", true, "2025-01-31T08:15:30.25Z"},
      {"CST-8", true, "2025-01-31T16:15:30.25+08:00"},
      {"IST-5:30", false, "2025-01-31T13:45:30+05:30"},
      {"EST5", false, "2025-01-31T03:15:30-05:00"},
      {"XXX10", false, "2025-01-30T22:15:30-10:00"},  // the day before
  };
  for (const Case& c : cases) {
    // The zone has to be switched before formatting, since the formatter takes no zone argument
    // and follows the process-wide setting.
    use(c.tz);
    std::string got = FormatRFC3339Local(t, c.nanos);
    EXPECT_EQ(got, c.want) << c.tz;
    // What is written reads back as the same instant (to the second when cut).
    EXPECT_EQ(ParseRFC3339(got), c.nanos ? t : kWebhookTime) << c.tz;
  }
}

TEST(ParseRFC3339, AcceptsZonesAndFractions) {
  struct Case {
    std::string_view in;
    WallTime want;
  };
  // The offset is subtracted to reach UTC, which can change the date and even the month:
  // 07:15:30+23:00 on 1 February is 08:15:30 on 31 January.
  const Case cases[] = {
      {"2025-01-31T08:15:30Z", kWebhookTime},
      {"2025-01-31t08:15:30z", kWebhookTime},
      {"2025-01-31T16:15:30+08:00", kWebhookTime},
      {"2025-01-31T03:15:30-05:00", kWebhookTime},
      {"2025-02-01T07:15:30+23:00", kWebhookTime},
      {"2025-01-31T08:15:30+00:00", kWebhookTime},
      {"2025-01-31T08:15:30-00:00", kWebhookTime},
      {"2025-01-31T08:15:30.5Z", kWebhookTime + 500ms},
      {"2025-01-31T08:15:30.000000001Z", kWebhookTime + 1ns},
      {"2025-01-31T08:15:30.1234567899Z", kWebhookTime + 123456789ns},  // tenth digit cut off
      {"2024-02-29T00:00:00Z", at(2024y / February / 29)},
      {"1969-12-31T23:59:59.999999999Z", WallTime{} - 1ns},
      {"2262-04-11T23:47:16.854775807Z", kMaxTime},
      {"1677-09-21T00:12:43.145224192Z", kMinTime},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339(c.in), c.want) << c.in;
}

TEST(ParseRFC3339, RejectsMalformedAndOutOfRangeTimes) {
  // The two rows with nine fraction digits lie a single nanosecond outside the range, right next
  // to the ends accepted in the test above.
  for (std::string_view s : {
           "",
           "2025-01-31",
           "2025-01-31T08:15:30",        // no zone
           "2025-01-31 08:15:30Z",       // blank for "T"
           " 2025-01-31T08:15:30Z",
           "2025-01-31T08:15:30Z ",
           "2025-1-31T08:15:30Z",
           "2025-01-31T8:15:30Z",
           "2025-00-10T08:15:30Z",
           "2025-13-10T08:15:30Z",
           "2025-01-32T08:15:30Z",
           "2023-02-29T08:15:30Z",       // not a leap year
           "2025-04-31T08:15:30Z",
           "2025-01-31T24:00:00Z",
           "2025-01-31T23:60:00Z",
           "2025-12-31T23:59:60Z",       // leap second
           "2025-01-31T08:15:30.Z",
           "2025-01-31T08:15:30,5Z",
           "2025-01-31T08:15:30+0800",
           "2025-01-31T08:15:30+8:00",
           "2025-01-31T08:15:30+24:00",
           "2025-01-31T08:15:30+08:60",
           "2025-01-31T08:15:30+08",
           "2025-01-31T08:15:30UTC",
           "+2025-01-31T08:15:30Z",
           "2262-04-11T23:47:16.854775808Z",  // beyond the range of WallTime
           "1677-09-21T00:12:43.145224191Z",
           "9999-12-31T23:59:59Z",
           "0000-01-01T00:00:00Z",
       })
    EXPECT_EQ(ParseRFC3339(s), std::nullopt) << s;
}

TEST(ParseRFC3339Clamped, WellFormedTimesOutOfRangeBecomeTheEnds) {
  struct Case {
    std::string_view in;
    std::optional<WallTime> want;
  };
  // Offsets can move a time out of the four-digit years: the row with -23:59 falls in the year
  // 10000 in UTC and still clamps to the upper end. Calendar errors are not clamped: 9999 is no
  // leap year, so its 29 February gives no value although it lies far beyond the range.
  const Case cases[] = {
      {"2025-01-31T16:15:30+08:00", kWebhookTime},
      {"2262-04-11T23:47:16.854775807Z", kMaxTime},
      {"2262-04-11T23:47:16.854775808Z", kMaxTime},
      {"9999-12-31T23:59:59.999999999-23:59", kMaxTime},
      {"1677-09-21T00:12:43.145224192Z", kMinTime},
      {"1677-09-21T00:12:43.145224191Z", kMinTime},
      {"0001-01-01T00:00:00Z", kMinTime},
      {"0000-01-01T00:00:00+23:59", kMinTime},
      {"0001-01-01T00:00:00", std::nullopt},  // still malformed: no zone
      {"9999-02-29T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339Clamped(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmo
