#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Duration.h"
#include "base/Error.h"
#include "zbserver/ChildProcess.h"
#include "zbserver/ProcConfig.h"
#include "zbserver/ProcTimings.h"
#include "zbserver/Status.h"
#include "zbserver/UniqueFd.h"
#include "zbserver/Watchdog.h"

namespace velmo::zbserver {

// One user's zb backend: the child this gateway started (in a process group of
// its own, output appended to DataDir/server.log, guarded by an orphan
// watchdog) or a healthy backend left from an earlier run and taken over.
//
// Every operation takes the Proc's mutex; Start holds it for the whole attempt
// (take-over probe, spawn, ready-wait, and on failure the termination) and
// Stop through the termination, so these block for seconds: call them from a
// blocking pool, never from an I/O thread. Calls on one Proc queue up behind
// each other; a second Start finds the first one's outcome.
class Proc {
 public:
  // Prefer NewProc. The clock measures idle time only; waits for processes
  // and health always run on real time. The clock must outlive the Proc.
  Proc(ProcConfig cfg, Clock& clock, ProcTimings timings = {});
  // A Proc dropped while its own backend runs lets the watchdog end the
  // backend, as if the gateway had gone.
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // The configuration; it never changes, so no lock is needed.
  [[nodiscard]] const ProcConfig& Config() const { return cfg_; }

  // Makes sure a backend answers on Addr: keeps a running one, takes over a
  // healthy one that holds the token in DataDir, or starts ZbBin and waits
  // until /v1/health answers 200. The outcome is the returned status: Running,
  // or not with LastError telling why.
  zbserver::Status Start();
  // The current status; a backend found dead is cleaned up on the way.
  zbserver::Status Status();
  // Never waits: when the lock is free and the backend runs, refreshes the last
  // use and returns the status; otherwise nothing (a start may be under way).
  std::optional<zbserver::Status> TryTouchRunning();
  // Terminates the backend (SIGTERM, then SIGKILL after the grace) and
  // returns the not-running status.
  zbserver::Status Stop();
  // Marks the backend as used now.
  void Touch();
  // Time since the last use: creation, a start, a Touch.
  Duration IdleFor();

 private:
  struct Adopted {
    std::string token;
    pid_t pid;  // the listener's id; 0 when it was not found
  };
  // A healthy backend on cfg.Addr that accepts the token in cfg.DataDir.
  static std::optional<Adopted> probeAdopt(const ProcConfig& cfg, const ProcTimings& timings);

  zbserver::Status statusLocked();
  Error waitReadyLocked();
  void killGroupLocked();
  void cleanupLocked();

  std::mutex mu_;
  const ProcConfig cfg_;
  Clock& clock_;
  const ProcTimings timings_;
  // The own child while a start is in progress; afterwards a background task
  // owns (and reaps) it, and pid_ keeps its id.
  ChildProcess cmd_;
  bool running_ = false;
  pid_t pid_ = 0;
  pid_t adoptedPid_ = 0;
  std::string token_;
  std::string lastErr_;
  UniqueFd logFile_;
  std::string logPath_;
  MonoTime lastUse_;
  Watchdog watchdog_;  // its `watch` process and this process's write end `watchW`
};

// A new, not running Proc last used now. A ReadyTimeout of 0 or less becomes 8 s.
std::shared_ptr<Proc> NewProc(ProcConfig cfg, Clock& clock = SystemClock(), ProcTimings timings = {});

// The environment a backend gets: none (inherit this process's) when plxHome
// is empty and extra has no entries; otherwise this process's environment,
// then "PLX_HOME=<plxHome>" when set, then the extra entries, where the last
// occurrence of a name wins.
std::optional<std::vector<std::string>> backendEnv(const std::string& plxHome,
                                                   const std::vector<std::string>& extra);

}  // namespace velmo::zbserver
