#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::zbserver::sandbox {

// What one backend may use, enforced by its cgroup. 0 switches a limit off.
struct ResourceLimits {
  std::uint64_t MemoryMax = 0;  // bytes of memory; no swap on top of it
  std::uint64_t TasksMax = 0;   // processes and threads
  double CpuMax = 0;            // cores' worth of CPU time, e.g. 1.5

  static constexpr std::uint64_t kDefaultMemoryMax = std::uint64_t{2} << 30;  // 2G
  static constexpr std::uint64_t kDefaultTasksMax = 512;
  static constexpr double kDefaultCpuMax = 1;

  // 2G of memory, 512 tasks, one core.
  static ResourceLimits Defaults();
  // From the texts of the three settings (memory: ParseByteSize, tasks: a
  // decimal count, cpu: ParseCores). An empty or malformed text gives that
  // limit's default, silently, as for every other setting.
  static ResourceLimits FromSettings(std::string_view memory, std::string_view tasks, std::string_view cpu);

  // For the start-up line: "memory 2G, tasks 512, cpu 1.5"; a limit that is
  // off reads "off" ("memory off").
  [[nodiscard]] std::string Describe() const;

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// A byte count: decimal digits, optionally with a fraction and a suffix K, M,
// G or T (also lower case; base 1024): "2G", "512M", "1.5G", "1048576". A
// fraction needs a suffix; the result is rounded down to whole bytes. Nothing
// else is accepted (no blanks, signs, "B" or "iB"); nullopt also when the
// value exceeds 64 bits.
[[nodiscard]] std::optional<std::uint64_t> ParseByteSize(std::string_view s);

// A number of cores: decimal digits with an optional fraction ("1", "1.5",
// "0.25"); at most 1000000. No sign, exponent or blank.
[[nodiscard]] std::optional<double> ParseCores(std::string_view s);

// The largest suffix that writes n exactly: "2G", "1536M", "1000" ("0" for 0).
[[nodiscard]] std::string FormatByteSize(std::uint64_t n);

}  // namespace velmo::zbserver::sandbox
