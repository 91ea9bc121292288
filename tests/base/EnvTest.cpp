/*
 * Checks strict parsing of booleans, integers, durations and lists, and then the readers that look
 * up environment variables. The boolean, integer and duration parsers report bad input as an empty
 * optional, while a reader answers bad text, or an unset or empty variable, with the caller's
 * default. The parser tests are plain tables; the reader tests go through a fixture because they
 * change process-wide state.
 */
#include "base/Env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(ParseBool, AcceptsOnlyTheKnownSpellings) {
  // Lower case, upper case and a leading capital are accepted, but there is no general case
  // folding: "tRUE" gives no value, and neither does a blank at either end.
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  for (std::string_view s : {"", "yes", "on", "no", "tRUE", "fAlse", " true", "true ", "01", "2"})
    EXPECT_EQ(ParseBool(s), std::nullopt) << s;
}

TEST(ParseInt, DecimalWithOptionalSignAndRangeCheck) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The lower limit has a magnitude one above the upper, so 9223372036854775808 is valid only
  // behind a minus sign. A parser that collects a positive 64-bit value and negates it afterwards
  // would fail that row.
  const Case cases[] = {
      {"0", 0},
      {"17400", 17400},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(ParseDuration, NumbersWithUnits) {
  struct Case {
    std::string_view in;
    std::optional<Duration> want;
  };
  // One row has 21 fraction digits, more than 64 bits can hold as a number, yet its value is in
  // range: digits past the ninth are dropped and do not count as overflow.
  const Case cases[] = {
      {"1h30m", 90min},
      {"30m", 30min},
      {"1.5s", 1500ms},
      {"-5m", -5min},
      {"+5m", 5min},
      {"300ms", 300ms},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00B5s", 1us},  // micro sign
      {"1\u03BCs", 1us},  // Greek mu
      {"1.5h", 90min},
      {"1h1.5m", 1h + 90s},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"1s1s", 2s},  // repeated units add up
      {".5s", 500ms},
      {"1.s", 1s},
      {"0s", 0s},
      {"0.000000001s", 1ns},
      {"1.0000000009s", 1s},  // below a nanosecond truncates
      {"1.123456789123456789123s", 1123456789ns},
      {"0", 0s},
      {"+0", 0s},
      {"-0", 0s},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;
}

TEST(ParseDuration, RejectsMalformedAndOverflowingValues) {
  // Only a single zero may lack a unit, so "30" and even "00" fail. The last value,
  // 5124095576030431h, is 16 seconds short of 2^64 seconds; as nanoseconds it wraps to -16s in 64
  // bits, so the overflow can't be recognised by the size of the product.
  for (std::string_view s : {
           "", "+", "-", "30", "-30", "00", "1d", "1S", "1H", "1sec", "1e3s", " 5s", "5s ", "5 s", "1h 30m", ".",
           ".s", "s", "1..5s", "1.5.5s", "--5s", "5s-", "1h30", "\u00B5s", "1\u00C2s",
           "9223372036854775808ns", "-9223372036854775809ns", "2562047h47m16.854775808s", "2562048h",
           "9223372036854775807s", "99999999999999999999ns", "5124095576030431h",
       })
    EXPECT_EQ(ParseDuration(s), std::nullopt) << s;
}

TEST(SplitList, TrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitList(""), V{});
  EXPECT_EQ(SplitList(" , ,\t, "), V{});
  EXPECT_EQ(SplitList("https://a.example"), V{"https://a.example"});
  // Order and duplicates survive. The extra parentheses stop the preprocessor from splitting the
  // braced list into macro arguments at its commas.
  EXPECT_EQ(SplitList(" https://b/ ,https://a,, https://b/ "), (V{"https://b/", "https://a", "https://b/"}));
  EXPECT_EQ(SplitList("\u00A0https://a\u3000,\nhttps://b"), (V{"https://a", "https://b"}));
  EXPECT_EQ(SplitList(",x,"), V{"x"});
}

// Readers take their values from the process environment; each test program
// runs in its own process, and the fixture removes what it sets.
class EnvReaders : public testing::Test {
 protected:
  static constexpr const char* kName = "VELMO_TEST_ENV_READER";
  void TearDown() override { unsetenv(kName); }
  // The final 1 overwrites an existing value, so a test can set the variable repeatedly. A failed
  // ASSERT_EQ returns only from this function, and the calling test goes on.
  static void set(const char* v) { ASSERT_EQ(setenv(kName, v, 1), 0); }
};

TEST_F(EnvReaders, UnsetAndEmptyGiveTheDefault) {
  // The variable could be inherited from the parent process, so it is removed before the defaults
  // are checked.
  unsetenv(kName);
  EXPECT_EQ(env(kName, "frontend/dist"), "frontend/dist");
  EXPECT_EQ(envBool(kName, true), true);
  EXPECT_EQ(envInt(kName, 50), 50);
  EXPECT_EQ(envDur(kName, 15s), 15s);
  set("");
  EXPECT_EQ(env(kName, "zb"), "zb");
  EXPECT_EQ(envBool(kName, true), true);
  EXPECT_EQ(envInt(kName, 50), 50);
  EXPECT_EQ(envDur(kName, 15s), 15s);
}

TEST_F(EnvReaders, ValuesAreUsedUntrimmedAndMalformedOnesFallBack) {
  set(" 127.0.0.1:7700 ");
  EXPECT_EQ(env(kName, "x"), " 127.0.0.1:7700 ");

  // One value goes through three readers, and each falls back alone: "45m" is a duration but
  // neither a boolean nor an integer, giving true, 50 and 45min. Negative numbers such as "-3"
  // pass unchanged.
  struct Case {
    const char* value;
    bool wantBool;
    std::int64_t wantInt;
    Duration wantDur;
  };
  // Defaults: true, 50, 30min.
  const Case cases[] = {
      {"0", false, 0, 0s},
      {"false", false, 50, 30min},
      {"TRUE", true, 50, 30min},
      {"yes", true, 50, 30min},
      {" 1", true, 50, 30min},
      {"18400", true, 18400, 30min},
      {"-3", true, -3, 30min},
      {"45m", true, 50, 45min},
      {"-1h", true, 50, -1h},
      {"30", true, 30, 30min},
      {"1d", true, 50, 30min},
  };
  for (const Case& c : cases) {
    set(c.value);
    EXPECT_EQ(envBool(kName, true), c.wantBool) << c.value;
    EXPECT_EQ(envInt(kName, 50), c.wantInt) << c.value;
    EXPECT_EQ(envDur(kName, 30min), c.wantDur) << c.value;
  }
}

}  // namespace
}  // namespace velmo
