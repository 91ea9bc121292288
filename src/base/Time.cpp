/*
 * Converts between WallTime and RFC 3339 text. Both formatters find a UTC offset and leave the
 * calendar arithmetic to one shared function, format. Both readers rely on parse, which checks the
 * text by position and tells malformed input apart from a well-formed time before or after the
 * representable range; they differ only in what they return for those out-of-range times. Seconds
 * and days are split off by rounding down, so times before 1970 get the right date and a fraction
 * that is not negative.
 */
#include "base/Time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace velmo {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Floor division: times before 1970 belong to the earlier second and day.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division rounds towards zero: -1 / 86400 is 0 with remainder -1, and is lowered to -1
  // here.
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string format(WallTime t, bool nanos, int offsetSeconds) {
  const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = floorDiv(ns, kNanosPerSecond);
  // The remainder of a negative ns is negative or zero; adding a second and reducing again brings
  // it into 0..999999999. For ns = -1, secs is -1 and frac is 999999999.
  const std::int64_t frac = (ns % kNanosPerSecond + kNanosPerSecond) % kNanosPerSecond;
  const std::int64_t local = secs + offsetSeconds;
  const std::int64_t day = floorDiv(local, kSecondsPerDay);
  // Because day was rounded down, this lies in 0..86399 for negative times as well.
  const std::int64_t sod = local - day * kSecondsPerDay;
  const year_month_day ymd{sys_days{days{day}}};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (nanos && frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // 250000000 shrinks to 25. Since frac is not zero, at least one digit remains.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(WallTime t, bool nanos) { return format(t, nanos, 0); }

std::string FormatRFC3339Local(WallTime t, bool nanos) {
  const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(floorDiv(ns, kNanosPerSecond));
  std::tm tm{};
  int offset = 0;
  // When the conversion fails, offset stays 0 and the time is written in UTC.
  if (localtime_r(&secs, &tm) != nullptr && tm.tm_gmtoff % 60 == 0) offset = static_cast<int>(tm.tm_gmtoff);
  return format(t, nanos, offset);
}

namespace {

// What parse found: a time in range, a well-formed time before or after the
// range of WallTime, or no time at all.
enum class parsed { ok, before, after, malformed };

parsed parse(std::string_view s, WallTime& out) {
  // 2006-01-02T15:04:05
  int y, mo, d, h, mi, sec;
  // The order matters: the length is tested before the separators at fixed positions are read.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return parsed::malformed;
  if (h > 23 || mi > 59 || sec > 59) return parsed::malformed;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // This rejects month 0, month 13 and 30 February, and takes leap years into account.
  if (!ymd.ok()) return parsed::malformed;

  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    // n counts the digits beyond nine as well, though they add nothing. ".25" leaves frac at 25
    // and n at 2; the seven missing zeros then make it 250000000.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n)
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
    if (n == 0) return parsed::malformed;
    for (; n < 9; ++n) frac *= 10;
  }

  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Two digits may end the text, so the position of the colon is checked before it is read.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return parsed::malformed;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return parsed::malformed;
  }
  if (pos != s.size()) return parsed::malformed;

  // The offset is subtracted to reach UTC: 21:04:05+08:00 becomes 13:04:05.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay +
                            h * 3600 + mi * 60 + sec - offset;
  // Before the epoch, count from the next whole second down, so that the
  // earliest times (whose whole seconds alone are out of range) still fit.
  std::int64_t ns;
  // Half a second past second -2 is -1.5 s: secs + 1 gives -1000000000, and taking off the other
  // 500000000 gives -1500000000.
  const bool overflow =
      secs >= 0 || frac == 0
          ? __builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, frac, &ns)
          : __builtin_mul_overflow(secs + 1, kNanosPerSecond, &ns) ||
                __builtin_sub_overflow(ns, kNanosPerSecond - frac, &ns);
  // The sign of secs tells which end of the range was passed.
  if (overflow) return secs < 0 ? parsed::before : parsed::after;
  out = WallTime(duration_cast<WallTime::duration>(nanoseconds(ns)));
  return parsed::ok;
}

}  // namespace

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  WallTime t;
  if (parse(s, t) != parsed::ok) return std::nullopt;
  return t;
}

std::optional<WallTime> ParseRFC3339Clamped(std::string_view s) {
  WallTime t;
  switch (parse(s, t)) {
    case parsed::ok: return t;
    case parsed::before: return WallTime::min();
    case parsed::after: return WallTime::max();
    // Only malformed text leaves the switch and reaches nullopt.
    case parsed::malformed: break;
  }
  return std::nullopt;
}

}  // namespace velmo
