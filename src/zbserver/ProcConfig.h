#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Duration.h"

namespace velmo::zbserver {

namespace sandbox {
class Sandbox;
}

// How one backend is started; fixed when its Proc is made.
struct ProcConfig {
  std::string ZbBin;       // program to start: a path, or a bare name searched on PATH
  std::string Addr;        // host:port the backend listens on and is probed at
  std::string DataDir;     // the backend's data directory: holds "token" and "server.log"
  Duration ReadyTimeout{};  // how long Start waits for health; 0 or less: 8 s (NewProc)
  std::string PlxHome;     // PLX_HOME for the backend; empty: none
  std::vector<std::string> ExtraEnv;  // NAME=value entries added to the backend's environment, in order
  std::string TmpDir;      // TMPDIR for the backend, its own; empty: none
  // The box the backend runs in; null: none, it runs as this process's own child.
  std::shared_ptr<const sandbox::Sandbox> Box;
  // Told, on the reaper's thread, that the kernel ended the backend for a
  // limit of its box ("memory"); empty: the Proc logs that itself.
  std::function<void(std::string_view limit)> OnLimitKill;
};

}  // namespace velmo::zbserver
