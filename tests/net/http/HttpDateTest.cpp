/*
 * Checks HTTP dates in both directions: time points become fixed-width GMT text, and three textual
 * forms parse back to the same second. Near misses must give no value.
 */
#include "net/http/HttpDate.h"

#include <gtest/gtest.h>

namespace velmo::net {
namespace {

using namespace std::chrono;

TEST(HttpDate, FormatsImfFixdate) {
  // The 900 ms are cut off, not rounded, so the second stays 37.
  EXPECT_EQ(FormatHttpDate(sys_days{1994y / November / 6} + 8h + 49min + 37s + 900ms),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeForms) {
  const auto want = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHttpDate(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(*t, want) << s;
  }
  // A two-digit year gets its century from the parser: 30 becomes 2030, while 94 above becomes
  // 1994.
  EXPECT_EQ(ParseHttpDate("Tuesday, 01-Jan-30 00:00:00 GMT"), sys_days{2030y / January / 1});
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 30 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "1994-11-06T08:49:37Z"})
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
}

}  // namespace
}  // namespace velmo::net
