#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Duration.h"
#include "zbserver/ManagerHooks.h"

namespace velmo::zbserver {

namespace sandbox {
class Sandbox;
}

// The manager's configuration. NewManager fills in the defaults noted here and
// swaps PortMin and PortMax when they are given the wrong way round; nothing
// else is checked.
struct ManagerConfig {
  std::string ZbBin;        // program started for every user
  std::string DataRoot;     // root of the per-user directories
  std::string AddrBase;     // host of every backend address; empty: "127.0.0.1"
  int PortMin = 0;          // lowest port of the pool; 0: 17400
  int PortMax = 0;          // highest port of the pool, inclusive; 0: 18400
  int MaxUsers = 0;         // registered uids at most; 0 or less: no limit
  Duration IdleTTL{0};      // idle time after which a backend is reaped; 0 or less: never
  Duration ReadyTimeout{0};  // per start; 0 or less: the backend process's default
  bool PerUserHome = false;  // give each user a private plx home
  std::string SettingsSeed;  // copied into each new plx home as settings.json; empty: none
  Duration RestartCooldown{0};  // starts refused this long after a failed one; 0 or less: 10 s
  // Starts run at a time at most, each holding a slot of the start queue (no
  // thread); the rest wait in arrival order. 0 or less: four times the cores,
  // at least 8 and at most 64.
  int StartConcurrency = 0;
  std::vector<std::string> ExtraEnv;  // NAME=value entries added to every backend's environment
  ManagerHooks Hooks;
  // The box every backend runs in; null: none.
  std::shared_ptr<const sandbox::Sandbox> Box;
};

}  // namespace velmo::zbserver
