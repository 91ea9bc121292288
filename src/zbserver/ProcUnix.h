#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "zbserver/ProcAttr.h"
#include "zbserver/ProcTimings.h"
#include "zbserver/Watchdog.h"

// Process-level tools for backends: liveness, bounded waits, two-stage
// termination of a process or its group, the orphan watchdog and the lookup of
// the process listening on a port. Only the watchdog's start reports an error
// (a backend must not run without one); every other failure ends in a neutral result.
namespace velmo::zbserver {

// Whether the process exists and may be signalled (signal 0 is accepted). A
// terminated child that is not reaped yet counts as alive. Ids of 0 or less are never alive.
bool alive(pid_t pid);

// Polls alive(pid) every poll period until the limit has passed, testing first
// at once. Returns false as soon as the process is seen gone, else (after the
// limit) whether it is still alive. A limit of 0 or less tests once.
bool waitExit(pid_t pid, std::chrono::nanoseconds limit,
              std::chrono::nanoseconds poll = ProcTimings{}.pollPeriod);

// Sends SIGTERM to pid (to its process group -pid when group is set), waits up
// to the termination grace for pid itself (for a group: its leader) to be gone,
// then sends SIGKILL to the same target when it is still alive. Signal errors are ignored.
void killProcTree(pid_t pid, bool group, const ProcTimings& timings = {});

// The start attribute of backend children and watchdogs: a new process group
// of their own, nothing else.
ProcAttr childProcAttr();

// The watchdog script for a target text ("-<pid>" for a group, "<pid>" for one
// process); the pause is written in seconds ("sleep 1" for the default).
// Directories given are removed after the kill (a backend's cgroups, which
// only empty directories can leave), each quoted for the shell.
std::string watchdogScript(std::string_view target, std::chrono::nanoseconds pause = ProcTimings{}.watchdogPause,
                           const std::vector<std::string>& rmdirs = {});
// s in single quotes for /bin/sh, any single quote in it escaped.
std::string shellQuote(std::string_view s);

// Starts a watchdog for pid (its process group when group is set): "/bin/sh -c
// <script>" in a process group of its own, standard input the read end of a new
// close-on-exec pipe, output to the null device. This process keeps only the
// write end. The error names what could not be had: "pipe: Too many open
// files", "start /bin/sh: Resource temporarily unavailable".
Result<Watchdog> startWatchdog(pid_t pid, bool group, const ProcTimings& timings = {},
                               const std::vector<std::string>& rmdirs = {});

// Whether a TCP listener can be opened on host:port right now: 0 when it can,
// -1 when not, or the errno of a probe that could not run at all for lack of
// descriptors (the port may well be free). The listener is closed at once:
// this reserves nothing.
int probePort(const std::string& host, std::int64_t port);

// The id of a process listening on the TCP port of addr ("host:port"; the
// port is what follows the last ":"), found with "lsof -tiTCP:<port>
// -sTCP:LISTEN"; 0 when none is found or lsof is missing or fails.
pid_t listenerPID(std::string_view addr);

}  // namespace velmo::zbserver
