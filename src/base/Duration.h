#pragma once

#include <chrono>
#include <string>

namespace velmo {

// A duration is a signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The text form used in log lines and error texts: "1h2m3.5s", "1.5s", "15ms",
// "1.5µs", "0s"; negative values get a leading "-".
[[nodiscard]] std::string FormatDuration(Duration d);

// d rounded to a multiple of m, halves away from zero. Saturates at the
// largest and smallest durations instead of overflowing. A non-positive m
// leaves d unchanged.
[[nodiscard]] Duration RoundDuration(Duration d, Duration m);

// The access-log form: rounded to the nearest millisecond (halves away from
// zero), then "0s", whole milliseconds ("15ms") below one second, and
// "1.5s", "1m0s", "2m3.004s", "1h0m0s" from one second on.
[[nodiscard]] std::string FormatLogDuration(Duration d);

}  // namespace velmo
