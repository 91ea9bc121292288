#pragma once

#include <sys/types.h>

#include <string>

#include "base/Duration.h"

namespace velmo::zbserver {

// A running backend as one gateway hands it to the gateway that succeeds it:
// enough for the successor to serve it, guard it and stop it without starting
// anything.
struct Handoff {
  std::string addr;  // host:port, as registered
  pid_t pid = 0;     // the backend's process
  pid_t pgid = 0;    // its process group: its own id when it leads one (a backend this gateway started)
  std::string token;
  Duration idle{};  // time since its last use
};

}  // namespace velmo::zbserver
