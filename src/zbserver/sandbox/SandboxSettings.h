#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zbserver/sandbox/ResourceLimits.h"
#include "zbserver/sandbox/SandboxMode.h"

namespace velmo::zbserver::sandbox {

// The operator's choices for boxing backends, read once at start-up.
struct SandboxSettings {
  SandboxMode mode = SandboxMode::On;
  std::string boxPath;                // the velmo-box program
  std::string dataRoot;               // names this gateway's cgroups; never readable by a backend
  std::vector<std::string> read;      // further trees a backend may read (VELMO_SANDBOX_READ)
  std::vector<std::string> write;     // further trees a backend may read and write (VELMO_SANDBOX_WRITE)
  std::vector<std::string> hidden;    // never readable, wherever they lie: the gateway's secrets
  std::vector<std::string> sockets;   // the gateway's own Unix sockets: no backend may connect to them
  std::vector<std::pair<int, int>> denyConnect;  // TCP port ranges a backend may not connect to
  ResourceLimits limits;
};

}  // namespace velmo::zbserver::sandbox
