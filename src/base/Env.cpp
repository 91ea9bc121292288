/*
 * Turns text, mostly from environment variables, into booleans, integers, durations and lists. The
 * typed readers share one path: lookup fetches the variable, a parser takes the whole text or
 * gives nullopt, and the caller's default fills in for either absence. ParseInt and ParseDuration
 * both collect an unsigned magnitude with leadingInt and apply the sign last, which lets them
 * reach the smallest int64.
 */
#include "base/Env.h"

#include <array>
#include <cstdlib>
#include <limits>

#include "base/Strings.h"

namespace velmo {

namespace {

// Exact products of a fraction and a unit.
__extension__ typedef unsigned __int128 u128;

// One more than the largest int64: a magnitude of exactly 2^63 is valid only with a minus sign, so
// the parsers let it through here and settle it once the sign is applied.
constexpr std::uint64_t kOverflowBound = std::uint64_t{1} << 63;  // |smallest int64|

// Reads a run of decimal digits at the front of s into v. Returns false on
// overflow beyond kOverflowBound.
bool leadingInt(std::string_view& s, std::uint64_t& v) {
  // With no digit at the front this still succeeds, leaving v at 0 and s untouched, so callers
  // have to check for themselves whether anything was consumed.
  std::size_t i = 0;
  v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying: up to this limit, v * 10 + 9 still fits in 64 unsigned bits, so
    // the exact check after it sees a value that has not wrapped.
    if (v > kOverflowBound / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > kOverflowBound) return false;
  }
  s.remove_prefix(i);
  return true;
}

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr std::array<Unit, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\u00B5s", 1'000},  // micro sign
      {"\u03BCs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  // The whole name has to match, case included, so "ms" is never taken for "m" and "H" is unknown.
  for (const Unit& unit : kUnits)
    if (unit.name == u) return unit.nanos;
  return std::nullopt;
}

std::optional<std::string> lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v;
  // Leftover text covers both "12x" and "x", where no digit was read at all.
  if (!leadingInt(s, v) || !s.empty()) return std::nullopt;
  if (neg) {
    // 2^63 has no positive int64 counterpart, so it cannot be cast and negated like the others.
    if (v == kOverflowBound) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v);
  }
  if (v >= kOverflowBound) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return std::nullopt;

    // Whole part.
    std::size_t before = s.size();
    std::uint64_t whole;
    if (!leadingInt(s, whole)) return std::nullopt;
    // Tells "0.5s" from ".5s": both give whole == 0, but only the first consumed digits.
    bool pre = s.size() != before;

    // Fraction: keep at most 18 digits, which is far below a nanosecond even
    // for hours; the rest only truncates.
    std::uint64_t frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t i = 0;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        if (i < 18) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      post = i > 0;
      // Drops the digits beyond the 18th too; otherwise they would be read as the start of the
      // next number.
      s.remove_prefix(i);
    }
    if (!pre && !post) return std::nullopt;  // "." or ".s"

    // Unit: everything up to the next number.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return std::nullopt;  // "30"
    // In "1h30m" the unit ends at the "3", giving "h", and the next round reads "30m". A sign is
    // allowed only at the very front: "1h-5m" yields the unit "h-", which is unknown.
    std::optional<std::uint64_t> unit = unitNanos(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);

    // Dividing the bound instead of multiplying first keeps the product below from wrapping.
    if (whole > kOverflowBound / *unit) return std::nullopt;
    std::uint64_t v = whole * *unit;
    // For "1.5s", whole is 1, frac 5 and scale 10, so 5 * 1'000'000'000 / 10 adds 500'000'000 ns.
    // Anything below a nanosecond is truncated.
    if (frac > 0) {
      // frac < 10^18 and unit < 2^42, so the product fits in 128 bits.
      v += static_cast<std::uint64_t>(static_cast<u128>(frac) * *unit / scale);
      if (v > kOverflowBound) return std::nullopt;
    }
    total += v;
    if (total > kOverflowBound) return std::nullopt;
  }
  if (neg) {
    if (total == kOverflowBound) return Duration(std::numeric_limits<std::int64_t>::min());
    return Duration(-static_cast<std::int64_t>(total));
  }
  if (total >= kOverflowBound) return std::nullopt;
  return Duration(static_cast<std::int64_t>(total));
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = s.find(',');
    // Without a comma, substr(0, npos) takes all that is left, so the last piece goes through the
    // same trimming. " a,,b" gives "a" and "b"; empty input gives an empty list.
    std::string_view piece = TrimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string env(const std::string& name, std::string_view def) {
  if (auto v = lookup(name)) return *v;
  return std::string(def);
}

bool envBool(const std::string& name, bool def) {
  auto v = lookup(name);
  if (!v) return def;
  return ParseBool(*v).value_or(def);
}

std::int64_t envInt(const std::string& name, std::int64_t def) {
  auto v = lookup(name);
  if (!v) return def;
  return ParseInt(*v).value_or(def);
}

Duration envDur(const std::string& name, Duration def) {
  auto v = lookup(name);
  if (!v) return def;
  return ParseDuration(*v).value_or(def);
}

}  // namespace velmo
