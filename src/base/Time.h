#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// A wall-clock time: nanoseconds since the Unix epoch, so years 1678..2262.
using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC, zone written "Z": "2024-05-01T13:04:05Z". With nanos the
// seconds carry a fraction of up to nine digits without trailing zeros, and
// none when the sub-second part is zero ("2024-05-01T13:04:05.25Z"); without
// it the sub-second part is cut off.
[[nodiscard]] std::string FormatRFC3339(WallTime t, bool nanos);

// The same, in the process's local time zone with its offset at that moment
// ("2024-05-01T21:04:05+08:00"), "Z" when the offset is zero. An offset with
// a seconds part (old local mean times) cannot be written; UTC is used then.
[[nodiscard]] std::string FormatRFC3339Local(WallTime t, bool nanos);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" also
// accepted). Fraction digits beyond nine are cut off. nullopt for anything
// else: a missing zone, a field out of range (a leap second "60" included),
// a day that its month does not have, blanks, or a time outside WallTime.
[[nodiscard]] std::optional<WallTime> ParseRFC3339(std::string_view s);

// The same, except that a well-formed time outside the range of WallTime
// reads as WallTime::min() or WallTime::max(): for deadlines, where any time
// before 1678 has passed and any after 2262 has not.
[[nodiscard]] std::optional<WallTime> ParseRFC3339Clamped(std::string_view s);

}  // namespace velmo
