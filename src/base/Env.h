#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Duration.h"

namespace velmo {

// Parsers behind the environment readers. Each accepts the whole text or
// nothing: no blanks are trimmed, and a malformed value gives nullopt.

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
[[nodiscard]] std::optional<bool> ParseBool(std::string_view s);

// Decimal digits with an optional leading "+" or "-"; nullopt outside the int64 range.
[[nodiscard]] std::optional<std::int64_t> ParseInt(std::string_view s);

// An optional sign, then one or more numbers (optional fraction) each with a
// unit of "ns", "us", "µs", "μs", "ms", "s", "m" or "h": "1h30m", "1.5s",
// "-5m". The bare "0" needs no unit. nullopt when a unit is missing or
// unknown, or when the value overflows 64-bit nanoseconds.
[[nodiscard]] std::optional<Duration> ParseDuration(std::string_view s);

// A comma-separated list: split at every ",", each piece trimmed of Unicode
// white space, empty pieces dropped; order and duplicates kept.
[[nodiscard]] std::vector<std::string> SplitList(std::string_view s);

// Environment readers. An unset variable and one set to the empty text are
// both absent and give the default; so does a value that does not parse.
[[nodiscard]] std::string env(const std::string& name, std::string_view def);
[[nodiscard]] bool envBool(const std::string& name, bool def);
[[nodiscard]] std::int64_t envInt(const std::string& name, std::int64_t def);
[[nodiscard]] Duration envDur(const std::string& name, Duration def);

}  // namespace velmo
