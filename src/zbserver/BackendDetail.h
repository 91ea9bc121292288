#pragma once

#include <cstdint>
#include <optional>

#include "base/Clock.h"
#include "base/Duration.h"
#include "zbserver/Status.h"
#include "zbserver/sandbox/CgroupUsage.h"

namespace velmo::zbserver {

// One registered backend as an operator (or its user) sees it: its Status and
// what it has been doing, read without starting or waiting for anything.
struct BackendDetail {
  enum class State { Starting, Running, Down };

  Status status;
  State state = State::Down;
  std::optional<WallTime> startedAt;  // when running: since when it is this gateway's
  Duration uptime{};
  Duration idle{};                 // since its last use; zero while in use or starting
  std::optional<Duration> reapIn;  // idle time left before the reaper may stop it; empty: never reaped
  Duration retryIn{};              // cool-down left after a failed start
  std::int64_t connections = 0;    // exchanges with it under way
  sandbox::CgroupUsage usage;      // of its box, when running in one
};

// "starting", "running" or "down".
const char* StateName(BackendDetail::State s);

}  // namespace velmo::zbserver
