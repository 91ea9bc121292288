#pragma once

#include <chrono>

namespace velmo::zbserver {

// Time constants of process control and backend starts. The defaults are the
// production values; tests may shorten them.
struct ProcTimings {
  // Between liveness tests while waiting for a process to end.
  std::chrono::nanoseconds pollPeriod = std::chrono::milliseconds(50);
  // Between SIGTERM and SIGKILL when a process (tree) is terminated.
  std::chrono::nanoseconds terminationGrace = std::chrono::seconds(3);
  // Between the watchdog's SIGTERM and SIGKILL.
  std::chrono::nanoseconds watchdogPause = std::chrono::seconds(1);
  // Between the poll cycles of a backend's ready-wait.
  std::chrono::nanoseconds readyPoll = std::chrono::milliseconds(150);
  // Limit of one health request (take-over probe, ready-wait).
  std::chrono::nanoseconds probeTimeout = std::chrono::milliseconds(900);
};

}  // namespace velmo::zbserver
