#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Duration.h"
#include "base/Error.h"
#include "net/Asio.h"
#include "net/proxy/Backend.h"
#include "zbserver/BlockingRunner.h"
#include "zbserver/ChildProcess.h"
#include "zbserver/Handoff.h"
#include "zbserver/ProcConfig.h"
#include "zbserver/ProcTimings.h"
#include "zbserver/Status.h"
#include "base/UniqueFd.h"
#include "zbserver/Watchdog.h"
#include "zbserver/sandbox/Confinement.h"

namespace velmo::zbserver {

// One user's zb backend: the child this gateway started (in a process group of
// its own, output appended to DataDir/server.log, guarded by an orphan
// watchdog from its spawn on) or a healthy backend left from an earlier run
// and taken over.
//
// The mutex guards the state only and is never held through a wait: a start
// (take-over probe, spawn, ready-wait) and Stop (the termination) run without
// it, taking turns through a busy flag. So Status, Touch and IdleFor answer at
// once even while a start is in progress (a starting backend reports not
// running). A start is StartAsync: its ready-wait runs on its own executor
// without blocking it, its blocking steps through the runner it is given.
// Start is the same on the calling thread, and Stop blocks for seconds: call
// them from a thread that may block, never from an I/O thread. A start that
// finds another one in progress takes its outcome; Stop cancels a start in
// progress (its ready-wait ends at once, its child is terminated) and then
// stops what runs.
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
  // or not with LastError telling why. Runs on the caller's executor, which
  // it never blocks (an event loop shared with other starts): the take-over
  // probe, the spawn, the watchdog and a failed start's termination go
  // through blocking. The caller keeps the Proc alive until it returns.
  net::Task<zbserver::Status> StartAsync(BlockingRunner blocking);
  // StartAsync on the calling thread, which blocks until the outcome.
  zbserver::Status Start();
  // The current status; a backend found dead is cleaned up on the way. Never
  // waits for a start or stop in progress.
  zbserver::Status Status();
  // What forwarding needs of the running backend, made once per start (or
  // take-over) and retired when the backend is stopped or found dead.
  struct Target {
    zbserver::Status status;
    std::shared_ptr<const net::Backend> backend;  // null when not running, or when addrErr is set
    Error addrErr;                                // the address has no usable host:port form
  };
  // The status and, when running, the backend's forwarding target. Never
  // waits for a start or stop in progress.
  Target ForwardingTarget();
  // When the backend runs (with a usable address), refreshes the last use and
  // returns its forwarding target; otherwise null (it may be starting). Never waits.
  std::shared_ptr<const net::Backend> TryTouchBackend();
  // Cancels a start in progress, then terminates the backend (SIGTERM, then
  // SIGKILL after the grace) and returns the not-running status.
  zbserver::Status Stop();
  // From now on Start starts nothing; a start in progress is cancelled. For an
  // owner that is about to drop this Proc and Stop it.
  void Retire();
  // Lets go of the running backend for a successor gateway: its watchdog is
  // ended without firing, and from then on Stop leaves the process alone.
  // Nothing when it does not run, or a start or stop is under way.
  std::optional<Handoff> HandOff();
  // Undoes HandOff when the successor failed: guarded and stoppable again.
  void TakeBack();
  // Takes a backend handed over by the gateway before this one as running,
  // without a probe. Its watchdog comes with ArmWatchdog, once the other
  // gateway has let go of it.
  void Adopt(const Handoff& h);
  // Starts the orphan watchdog of a running backend that has none.
  void ArmWatchdog();
  // Marks the backend as used now.
  void Touch();
  // Whether the last start found the port held by a process that is not a
  // backend of ours (it got no token and no request): the backend needs another port.
  bool PortForeign();
  // What the running backend's box uses now (zeros when none).
  sandbox::CgroupUsage Usage();
  // Time since the last use: creation, a start, a Touch, the end of the
  // backend's latest exchange; zero while one is under way.
  Duration IdleFor();
  // What an operator sees of the backend beyond its Status, taken at once.
  struct Activity {
    zbserver::Status status;
    // Since when the running backend is this gateway's (its start, take-over
    // or adoption); empty when not running.
    std::optional<WallTime> startedAt;
    Duration uptime{};
    Duration idle{};               // as IdleFor
    std::int64_t connections = 0;  // exchanges with it under way (tunnels included)
  };
  // Never waits for a start or stop in progress.
  Activity CurrentActivity();

 private:
  struct Adopted {
    std::string token;
    pid_t pid;  // the listener's id
    std::unique_ptr<sandbox::Confinement> box;  // its box, when it runs in one of ours
  };
  // What the take-over probe found on the port.
  struct Probe {
    std::optional<Adopted> adopted;
    std::string foreign;  // a listener that is not a backend of ours: why it is refused
  };
  // What a start attempt produced, handed from the unlocked attempt to the commit.
  struct Attempt {
    std::optional<Adopted> adopted;
    ChildProcess child;  // the own child, started and not reaped
    UniqueFd log;
    std::string logPath;  // set once the child was spawned
    std::string token;
    Watchdog watchdog;
    std::unique_ptr<sandbox::Confinement> box;
    std::string err;  // empty: success
    bool foreign = false;  // the port is held by a process that is not a backend of ours
  };
  // A healthy backend on cfg.Addr that accepts the token in cfg.DataDir and
  // is one this gateway (or one before it) started: the process recorded at
  // its spawn or one of its box. Nothing is sent to any other listener.
  static Probe probeAdopt(const ProcConfig& cfg, const ProcTimings& timings);

  // The parts of a start: launchAttempt and endFailedChild block, waitReady
  // waits on the start's executor, commitLocked takes the outcome.
  void launchAttempt(Attempt& a);
  net::Task<Error> waitReady(Attempt& a);
  void endFailedChild(Attempt& a);
  zbserver::Status commitLocked(Attempt& a);
  // Resumes once no start or stop is under way.
  net::Task<void> untilIdle();
  bool cancelled();
  // Has the start in progress give up; its ready-wait ends at once.
  void cancelLocked();
  zbserver::Status statusLocked();
  // Whether the backend runs; one found dead is cleaned up on the way.
  // Costs no system call: the end of a known process is reported by the reaper.
  bool runningLocked();
  // Arms ended_ for the backend process pid (own child or not).
  void noticeEndLocked(pid_t pid, bool ownChild, ChildProcess* child);
  void cleanupLocked();
  void makeBackendLocked();
  // Notes now as the moment the backend became this gateway's.
  void markRunningSinceLocked();
  Duration idleLocked();

  std::mutex mu_;
  std::condition_variable cv_;  // busy_ ended, or cancel_ set
  const ProcConfig cfg_;
  Clock& clock_;
  const ProcTimings timings_;
  bool busy_ = false;      // a Start or Stop is under way without the lock
  bool starting_ = false;  // that one is a Start
  bool cancel_ = false;    // the Start under way is to give up
  std::function<void()> wakeReady_;  // set during a ready-wait: ends it at once
  std::vector<std::function<void()>> idleWaiters_;  // starts waiting for busy_ to end
  bool retired_ = false;
  bool running_ = false;
  pid_t pid_ = 0;
  pid_t adoptedPid_ = 0;
  pid_t adoptedPgid_ = 0;  // a handed-over backend's group; 0 for one taken over by probe
  // Set once the running backend's process has ended; null while its process
  // is unknown (taken over without a pid: believed alive).
  std::shared_ptr<std::atomic<bool>> ended_;
  bool handedOff_ = false;  // a successor gateway owns the backend now
  std::string token_;
  std::string lastErr_;
  bool portForeign_ = false;
  UniqueFd logFile_;
  std::string logPath_;
  MonoTime lastUse_;
  MonoTime runningSince_{};  // while running: when it became this gateway's
  WallTime runningSinceWall_{};
  Watchdog watchdog_;  // its `watch` process and this process's write end `watchW`
  std::shared_ptr<sandbox::Confinement> box_;  // while running in a box of ours
  std::shared_ptr<net::Backend> backend_;  // while running
  Error backendErr_;                        // while running, when backend_ could not be made
};

// A new, not running Proc last used now. A ReadyTimeout of 0 or less becomes 8 s.
std::shared_ptr<Proc> NewProc(ProcConfig cfg, Clock& clock = SystemClock(), ProcTimings timings = {});

// The environment a backend gets: this process's environment without the
// gateway's own secrets and service-manager sockets, then "PLX_HOME=<plxHome>"
// when set, "TMPDIR=<tmpDir>" when set, then the extra entries, where the last
// occurrence of a name wins.
std::vector<std::string> backendEnv(const std::string& plxHome, const std::vector<std::string>& extra,
                                    const std::string& tmpDir = {});
// Whether the variable is one of the gateway's own that no backend may see.
bool gatewaySecretVar(std::string_view name);

}  // namespace velmo::zbserver
