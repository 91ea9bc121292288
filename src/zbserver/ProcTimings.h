#pragma once

#include <chrono>

namespace velmo::zbserver {

// Time constants of process control. The defaults are the production values;
// tests may shorten them.
struct ProcTimings {
  // Between liveness tests while waiting for a process to end.
  std::chrono::nanoseconds pollPeriod = std::chrono::milliseconds(50);
  // Between SIGTERM and SIGKILL when a process (tree) is terminated.
  std::chrono::nanoseconds terminationGrace = std::chrono::seconds(3);
  // Between the watchdog's SIGTERM and SIGKILL.
  std::chrono::nanoseconds watchdogPause = std::chrono::seconds(1);
};

}  // namespace velmo::zbserver
