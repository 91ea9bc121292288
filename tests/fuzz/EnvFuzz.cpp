// The readers of environment values. Properties: ParseInt agrees with
// std::from_chars on what it accepts; a parsed duration prints in a form that
// parses back to it, and so does any duration at all; rounding lands on a
// multiple within half a step (or saturates); a parsed boolean is one of the
// listed spellings; list pieces are trimmed, non-empty and comma-free.
#include <charconv>
#include <cstring>
#include <limits>
#include <span>

#include "FuzzCheck.h"
#include "base/Env.h"
#include "base/Strings.h"

namespace {

using namespace velmo;
using velmo::fuzz::Show;

// Empty text does not count as digits, which is what makes a lone sign or an empty input invalid
// in the reference below.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void checkInt(std::string_view s) {
  const std::optional<std::int64_t> got = ParseInt(s);
  // Reference: one optional sign, then digits only, in range.
  std::optional<std::int64_t> want;
  std::string_view digits = s;
  bool neg = false;
  // from_chars takes a minus but no plus, so the sign is peeled off here and only a minus is put
  // back. With "+-1" the rest is "-1", which fails the digit test.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (allDigits(digits)) {
    const std::string text = (neg ? "-" : "") + std::string(digits);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Out of range, from_chars reports an error and want stays empty, so ParseInt has to reject
    // the value too.
    if (ec == std::errc() && end == text.data() + text.size()) want = v;
  }
  FUZZ_CHECK(got == want, "ParseInt({}) = {}, from_chars says {}", Show(s), got ? std::to_string(*got) : "none",
             want ? std::to_string(*want) : "none");
}

// Compares values and not texts, because printing normalises: "90m" is printed as "1h30m0s".
void checkDurationText(std::string_view s) {
  const std::optional<Duration> d = ParseDuration(s);
  if (!d) return;
  const std::string text = FormatDuration(*d);
  const std::optional<Duration> back = ParseDuration(text);
  FUZZ_CHECK(back && *back == *d, "ParseDuration({}) = {}ns prints as {}, which reads back as {}", Show(s),
             d->count(), Show(text), back ? std::to_string(back->count()) : "nothing");
}

// Takes any 64-bit count, so it reaches durations that random text would hardly ever spell.
void checkDurationValue(std::int64_t n) {
  const Duration d(n);
  const std::string text = FormatDuration(d);
  const std::optional<Duration> back = ParseDuration(text);
  FUZZ_CHECK(back && *back == d, "{}ns prints as {}, which reads back as {}", n, Show(text),
             back ? std::to_string(back->count()) : "nothing");
}

void checkRound(std::int64_t v, std::int64_t m) {
  if (m <= 0) {
    FUZZ_CHECK(RoundDuration(Duration(v), Duration(m)).count() == v, "a step of {} changed {}", m, v);
    return;
  }
  const std::int64_t r = RoundDuration(Duration(v), Duration(m)).count();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The difference of two 64-bit values, and twice that, can exceed 64 bits.
  const __int128 diff = static_cast<__int128>(r) - v;
  // Doubling the distance avoids halving m, which would drop the remainder of an odd step.
  const __int128 twice = diff < 0 ? -2 * diff : 2 * diff;
  // A limit need not be a multiple of the step, so only the distance is checked here, with up to a
  // whole step allowed.
  if (r == kMax || r == kMin) {
    FUZZ_CHECK(twice <= static_cast<__int128>(m) * 2, "RoundDuration({}, {}) saturated to {} from afar", v, m, r);
    return;
  }
  FUZZ_CHECK(r % m == 0, "RoundDuration({}, {}) = {} is no multiple", v, m, r);
  // For v = -7 and m = 2 the result is -8: diff is -1 and twice is 2, equal to m, so this is a
  // half and r has to lie below v.
  FUZZ_CHECK(twice <= m, "RoundDuration({}, {}) = {} is more than half a step away", v, m, r);
  // Halves go away from zero.
  if (twice == m) FUZZ_CHECK((v >= 0) == (r >= v), "RoundDuration({}, {}) = {} rounds a half towards zero", v, m, r);
}

void checkBool(std::string_view s) {
  // Checks one direction: whatever is accepted must be on the list for the value it gave.
  if (auto b = ParseBool(s)) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    bool listed = false;
    for (auto t : *b ? std::span(kTrue) : std::span(kFalse)) listed = listed || t == s;
    FUZZ_CHECK(listed, "ParseBool({}) = {}", Show(s), *b);
  }
}

void checkList(std::string_view s) {
  for (const std::string& piece : SplitList(s)) {
    FUZZ_CHECK(!piece.empty(), "empty piece from {}", Show(s));
    FUZZ_CHECK(piece.find(',') == std::string::npos, "piece {} of {} holds a comma", Show(piece), Show(s));
    FUZZ_CHECK(TrimSpace(piece) == piece, "piece {} of {} is not trimmed", Show(piece), Show(s));
  }
}

}  // namespace

// Uses each input in two ways: whole, as text for the first four checks, and, if it is long
// enough, its first 16 bytes as two raw integers for the numeric ones.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = velmo::fuzz::Text(data, size);
  checkInt(s);
  checkDurationText(s);
  checkBool(s);
  checkList(s);
  if (size >= 16) {
    std::int64_t v, m;
    // memcpy reads the integers without needing data to be aligned for them.
    std::memcpy(&v, data, 8);
    std::memcpy(&m, data + 8, 8);
    checkDurationValue(v);
    checkRound(v, m);
  }
  return 0;
}
