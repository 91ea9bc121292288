/*
 * Converts between system_clock time points and the date text of HTTP headers. Parsing runs a
 * small cursor through three layouts in turn, starting over from the full text each time; a layout
 * counts only if every step matched and no text is left. The numbers then go through one range
 * check that builds the time point. Both directions use the same fixed name tables, so the
 * spelling is case-sensitive and does not depend on a locale.
 */
#include "net/http/HttpDate.h"

#include <fmt/format.h>

#include <array>

namespace velmo::net {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because weekday::c_encoding() counts from Sunday as 0 and indexes this table.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// A cursor over the text; every step fails softly so the parser reads as the grammar.
struct Reader {
  std::string_view s;
  // Once false it stays false for this Reader and later steps consume nothing, so the parser can
  // run a whole layout and test it once at the end.
  bool ok = true;

  bool lit(std::string_view want) {
    if (!ok || !s.starts_with(want)) return ok = false;
    s.remove_prefix(want.size());
    return true;
  }
  // Exactly n digits (with padLeadingSpace, the first may be a space instead).
  int digits(int n, bool padLeadingSpace = false) {
    int v = 0;
    for (int i = 0; i < n && ok; ++i) {
      if (s.empty()) {
        ok = false;
        break;
      }
      char c = s.front();
      // The pad space uses up one of the n places but adds nothing to the value: " 6" gives 6,
      // "16" gives 16.
      if (i == 0 && padLeadingSpace && c == ' ') {
        s.remove_prefix(1);
        continue;
      }
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
      s.remove_prefix(1);
    }
    return v;
  }
  int month() {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (ok && s.starts_with(kMonths[i])) {
        s.remove_prefix(3);
        return static_cast<int>(i) + 1;
      }
    ok = false;
    return 0;
  }
  template <std::size_t N>
  void oneOf(const std::array<std::string_view, N>& names) {
    for (auto name : names)
      if (ok && s.starts_with(name)) {
        s.remove_prefix(name.size());
        return;
      }
    ok = false;
  }
  void clock(int& h, int& m, int& sec) {
    h = digits(2);
    lit(":");
    m = digits(2);
    lit(":");
    sec = digits(2);
  }
};

std::optional<system_clock::time_point> build(int y, int mo, int d, int h, int mi, int s) {
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The numbers come from digits and are never negative, so upper bounds are enough. ymd.ok()
  // refuses dates such as 30 Feb; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
}

}  // namespace

std::string FormatHttpDate(system_clock::time_point t) {
  // Rounds towards the past, not towards zero, so times before 1970 keep the right day: half a
  // second before the epoch becomes 23:59:59 on 31 Dec 1969.
  auto secs = floor<seconds>(t);
  auto dayPoint = floor<days>(secs);
  year_month_day ymd(dayPoint);
  hh_mm_ss clock(secs - dayPoint);
  weekday wd(dayPoint);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::optional<system_clock::time_point> ParseHttpDate(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;

  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  Reader r{text};
  r.oneOf(kDays);
  r.lit(", ");
  d = r.digits(2);
  r.lit(" ");
  mo = r.month();
  r.lit(" ");
  y = r.digits(4);
  r.lit(" ");
  r.clock(h, mi, s);
  r.lit(" GMT");
  // A text that fits the layout but holds an impossible date ends here with nullopt; the other
  // layouts are not tried.
  if (r.ok && r.s.empty()) return build(y, mo, d, h, mi, s);

  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are 20xx.
  r = Reader{text};
  r.oneOf(kLongDays);
  r.lit(", ");
  d = r.digits(2);
  r.lit("-");
  mo = r.month();
  r.lit("-");
  y = r.digits(2);
  r.lit(" ");
  r.clock(h, mi, s);
  r.lit(" GMT");
  if (r.ok && r.s.empty()) return build(y < 70 ? 2000 + y : 1900 + y, mo, d, h, mi, s);

  // asctime: "Sun Nov  6 08:49:37 1994"
  r = Reader{text};
  r.oneOf(kDays);
  r.lit(" ");
  mo = r.month();
  r.lit(" ");
  d = r.digits(2, true);
  r.lit(" ");
  r.clock(h, mi, s);
  r.lit(" ");
  y = r.digits(4);
  if (r.ok && r.s.empty()) return build(y, mo, d, h, mi, s);
  return std::nullopt;
}

}  // namespace velmo::net
