#include "base/Duration.h"

#include <cstdint>
#include <limits>

namespace velmo {

namespace {

// Writes the fraction of v / 10^prec into the buffer ending at w, leaving out
// trailing zeros and the point when the fraction is zero. Returns the new
// start and v / 10^prec.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Largest output: "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negate in unsigned arithmetic so that the smallest value works too.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000) {
    // Below one second: a smaller unit so that the text keeps its precision.
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ", U+00B5, as UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Duration RoundDuration(Duration d, Duration m) {
  const std::int64_t v = d.count(), mod = m.count();
  if (mod <= 0) return d;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // r + r < mod, computed without overflow.
  auto lessThanHalf = [mod](std::int64_t r) {
    return static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(r) < static_cast<std::uint64_t>(mod);
  };
  std::int64_t r = v % mod;
  if (v < 0) {
    r = -r;
    if (lessThanHalf(r)) return Duration(v + r);
    // v - mod + r would go below the smallest value: saturate.
    if (v < kMin + (mod - r)) return Duration(kMin);
    return Duration(v - (mod - r));
  }
  if (lessThanHalf(r)) return Duration(v - r);
  if (v > kMax - (mod - r)) return Duration(kMax);
  return Duration(v + (mod - r));
}

std::string FormatLogDuration(Duration d) {
  // A whole number of milliseconds prints as "15ms" below one second and
  // with at most three decimals above, which is exactly the log form.
  return FormatDuration(RoundDuration(d, std::chrono::milliseconds(1)));
}

}  // namespace velmo
