#pragma once

#include <string_view>

#include "base/Result.h"

namespace velmo {

// The listening socket handed over by systemd's socket activation: -1 when
// none was passed to this process, the descriptor (close-on-exec, so the
// backends do not inherit it) when exactly one listening TCP or Unix stream
// socket was, and
// an error for anything else. Clears LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES,
// so that no child mistakes them for its own.
Result<int> SystemdListenFd();

// Sends state ("READY=1", "MAINPID=<pid>\nREADY=1", "STOPPING=1") to the
// service manager; nothing without NOTIFY_SOCKET. Failures are ignored: the
// notification is advice to systemd, never a reason to stop serving.
void SystemdNotify(std::string_view state);

}  // namespace velmo
