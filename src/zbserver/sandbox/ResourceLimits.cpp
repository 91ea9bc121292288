/*
 * Turns limit settings into numbers and back into text. FromSettings starts from the defaults and
 * replaces each one whose text parses; 0 is a valid value and means no limit, which Describe shows
 * as "off". ParseByteSize and ParseCores share splitNumber, so both take the same plain decimal
 * form, and report bad input as an empty optional.
 */
#include "zbserver/sandbox/ResourceLimits.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/Env.h"

namespace velmo::zbserver::sandbox {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr double kMaxCores = 1'000'000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "<digits>[.<digits>]" off the front of s; false when s does not
// start with a digit, or has a "." without digits after it.
bool splitNumber(std::string_view& s, std::string_view& whole, std::string_view& frac) {
  std::size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return false;
  whole = s.substr(0, i);
  frac = {};
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == i + 1) return false;
    frac = s.substr(i + 1, j - i - 1);
    i = j;
  }
  // s shrinks only on success; what is left is the suffix for ParseByteSize, and must be empty for
  // ParseCores.
  s.remove_prefix(i);
  return true;
}

std::optional<unsigned> suffixShift(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() != 1) return std::nullopt;
  switch (s[0]) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    case 'T': case 't': return 40;
    default: return std::nullopt;
  }
}

std::string formatCores(double cores) {
  // Up to six places, without trailing zeros: "1", "1.5", "0.25".
  std::string s = fmt::format("{:.6f}", cores);
  while (s.back() == '0') s.pop_back();
  // The point stops the loop above, so zeros of the whole part survive: "10.000000" becomes "10."
  // and then "10".
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

ResourceLimits ResourceLimits::Defaults() { return {kDefaultMemoryMax, kDefaultTasksMax, kDefaultCpuMax}; }

ResourceLimits ResourceLimits::FromSettings(std::string_view memory, std::string_view tasks, std::string_view cpu) {
  ResourceLimits l = Defaults();
  if (auto m = ParseByteSize(memory)) l.MemoryMax = *m;
  // A negative number parses but keeps the default, as the cast would make it a huge limit.
  if (auto t = ParseInt(tasks); t && *t >= 0) l.TasksMax = static_cast<std::uint64_t>(*t);
  if (auto c = ParseCores(cpu)) l.CpuMax = *c;
  return l;
}

std::string ResourceLimits::Describe() const {
  return fmt::format("memory {}, tasks {}, cpu {}", MemoryMax ? FormatByteSize(MemoryMax) : "off",
                     TasksMax ? std::to_string(TasksMax) : "off", CpuMax > 0 ? formatCores(CpuMax) : "off");
}

std::optional<std::uint64_t> ParseByteSize(std::string_view s) {
  std::string_view whole, frac;
  if (!splitNumber(s, whole, frac)) return std::nullopt;
  auto shift = suffixShift(s);
  // A fraction needs a suffix: "1.5K" is accepted, "1.5" is not, since bytes cannot be split.
  if (!shift || (!frac.empty() && *shift == 0)) return std::nullopt;
  // Exact in 128 bits: (whole + frac / 10^k) << shift. Twenty digits exceed
  // 64 bits already; eighteen fractional ones are more than any suffix needs.
  if (whole.size() > 20 || frac.size() > 18) return std::nullopt;
  u128 w = 0;
  for (char c : whole) w = w * 10 + static_cast<unsigned>(c - '0');
  u128 f = 0, scale = 1;
  for (char c : frac) {
    f = f * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  // For "1.5K", (1 << 10) + (5 << 10) / 10 = 1024 + 512 = 1536. Shifting before dividing keeps the
  // fraction, and a rest below one byte is cut off: "0.3K" gives 307.
  u128 v = (w << *shift) + ((f << *shift) / scale);
  // "16777216T" is exactly 2^64 and refused; "16777215T" still fits.
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<double> ParseCores(std::string_view s) {
  std::string_view rest = s, whole, frac;
  // Checks the form first, because from_chars alone would also take "-1", "inf" or "nan".
  if (!splitNumber(rest, whole, frac) || !rest.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || v > kMaxCores) return std::nullopt;
  return v;
}

std::string FormatByteSize(std::uint64_t n) {
  static constexpr std::array<std::pair<unsigned, char>, 4> kSuffixes{{{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}}};
  // Zero has no low bits set and would otherwise come out as "0T".
  if (n == 0) return "0";
  // The largest suffix that divides n exactly wins, so nothing is rounded: 1048576 gives "1M",
  // while 1536 matches none and stays "1536".
  for (auto [shift, suffix] : kSuffixes) {
    if ((n & ((std::uint64_t{1} << shift) - 1)) == 0) return std::to_string(n >> shift) + suffix;
  }
  return std::to_string(n);
}

}  // namespace velmo::zbserver::sandbox
