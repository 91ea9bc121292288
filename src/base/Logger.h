#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::logger {

// The process-wide logger: standard error, one whole line per call, lines of
// concurrent callers never interleave. Each line starts with the local time
// as "2006/01/02 15:04:05 ". There are no levels.
void Line(std::string_view message);

// A line for programs to read: written as it is, without the time prefix,
// to the same output as Line and never interleaved with its lines.
void Record(std::string_view line);

// Writes the line, then ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  Line(fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... args) {
  FatalLine(fmt::format(f, std::forward<A>(args)...));
}

// Tests: every line (without the time prefix) also goes to capture, until reset with nullptr.
void SetCaptureForTest(std::function<void(std::string_view)> capture);

}  // namespace velmo::logger
