#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Duration.h"
#include "base/Error.h"
#include "base/Result.h"
#include "zbserver/ManagerConfig.h"
#include "zbserver/ManagerHooks.h"
#include "zbserver/Proc.h"
#include "zbserver/ProcTimings.h"
#include "zbserver/Status.h"
#include "zbserver/Upstream.h"

namespace velmo::zbserver {

// The registry of per-user backends: at most one Proc per uid, each on a port
// of its own from the pool, with its own directories below DataRoot/users.
// Every operation may block (port probes, directory creation, backend starts
// and stops); call them from a blocking pool, never from an I/O thread.
//
// Lock order: the manager's mutex, then an entry's start gate, then the Proc's
// own mutex; never the other way round. Get, Stop and StopAll call Start and
// Stop of a Proc without the manager's mutex.
class Manager {
 public:
  // What Get hands out: the uid's backend (null when none is registered for
  // the uid) and the error of the attempt (empty on success).
  struct GetResult {
    std::shared_ptr<Proc> proc;
    Error err;
  };

  // Prefer NewManager. Applies the defaults of ManagerConfig; clock measures
  // cool-downs and idle times and must outlive the manager; timings go to
  // every backend process.
  Manager(ManagerConfig cfg, Clock& clock, ProcTimings timings = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Finds or registers the uid's entry and makes sure its backend runs. Errors:
  // tooManyUsersError, portExhaustedError, a directory error (new uids; with a
  // directory error the new entry is returned too), ErrCoolingDown, StartError.
  GetResult Get(const std::string& uid);
  // Get, then the running backend's URL and token.
  Result<Upstream> UserUpstream(const std::string& uid);
  // The fast path of UserUpstream for a registered backend that runs: it never
  // waits for a lock or starts anything. Nothing means: take UserUpstream.
  std::optional<Upstream> TryUserUpstream(const std::string& uid);
  // The address of the uid's entry, running or not; empty when not registered.
  std::string UserAddr(const std::string& uid);
  // The uid's data directory: DataRoot/users/<name>/server-data (see userDirName).
  [[nodiscard]] std::string UserDir(const std::string& uid) const;
  // Removes the uid's entry and stops its backend (after a start in progress
  // has finished), then reports OnStop(uid, "stop"). Unknown uid: nothing.
  void Stop(const std::string& uid);
  // Removes every entry and stops every backend, one after the other, each
  // reported with OnStop(uid, "shutdown"). The manager stays usable.
  void StopAll();
  // Removes entries idle for longer than IdleTTL: a running backend is stopped
  // and reported with OnStop(uid, "stop"), a down one is dropped silently.
  // Returns the uids it stopped. IdleTTL 0 or less: nothing.
  std::vector<std::string> ReapIdle();
  // A snapshot of every registered backend.
  std::map<std::string, Status> Statuses();
  // Replaces each hook that is given; an empty function keeps the current one.
  void SetHooks(std::function<void(const std::string&, const std::string&)> onStart,
                std::function<void(const std::string&, const std::string&)> onStop,
                std::function<void(const std::string&)> onCrash);
  // Blocks until every hook call dispatched so far has returned.
  void WaitHooks();

  [[nodiscard]] const std::string& ZbBin() const { return cfg_.ZbBin; }
  [[nodiscard]] Duration IdleTTL() const { return cfg_.IdleTTL; }

 private:
  // One registered uid. The start gate makes "is this entry still registered?"
  // and Start one step with respect to the entry's removal: whoever removes an
  // entry sets retired under the manager's mutex, and a Get starts the backend
  // only while holding the gate and seeing retired false. A stop takes the gate
  // first, so it waits for a start in progress and stops what it started.
  struct entry {
    std::shared_ptr<Proc> proc;
    std::mutex startGate;
    std::atomic<bool> retired{false};
    bool dirReady = false;  // guarded by startGate
  };
  // Counts hook calls still running; shared with their threads, which may
  // outlive the manager.
  struct hookTasks {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
  };

  Result<int> allocPort();
  Result<std::string> prepareUserHome(const std::string& uid);
  [[nodiscard]] std::string userPlxHome(const std::string& uid) const;
  bool coolingLocked(const std::string& uid);
  // Record or forget a failed start, only while e is still the uid's entry.
  void markFail(const std::string& uid, const std::shared_ptr<entry>& e);
  void clearFail(const std::string& uid, const std::shared_ptr<entry>& e);
  struct startOutcome {
    Status st;     // after the attempt
    bool started;  // false: found running, started by another Get
    Error dirErr;  // the data directory could not be made; nothing started
  };
  // Makes e's data directory if need be and starts e's backend unless it
  // runs already or e has been removed meanwhile (nullopt then).
  std::optional<startOutcome> startEntry(entry& e);
  // Removes e from the registry (marking it retired and its uid as stopping),
  // with the manager's mutex held; false when e is no longer the uid's entry.
  bool retireLocked(const std::string& uid, const std::shared_ptr<entry>& e);
  // Stops a retired entry's backend and ends the uid's stopping state.
  void stopRetired(const std::string& uid, entry& e);
  // Removes and stops e when it is still the uid's entry; false otherwise.
  bool stopEntry(const std::string& uid, const std::shared_ptr<entry>& e);
  GetResult startFailed(const std::string& uid, const std::shared_ptr<entry>& e, const Status& st);

  void hookStart(const std::string& uid, const std::string& addr);
  void hookStop(const std::string& uid, const std::string& reason);
  void hookCrash(const std::string& uid);
  void dispatch(std::function<void()> call);

  std::mutex mu_;
  ManagerConfig cfg_;
  std::map<std::string, std::shared_ptr<entry>> procs_;
  std::map<int, std::string> ports_;
  std::int64_t nextPt_;
  std::map<std::string, MonoTime> lastFailAt_;
  // Uids whose removed backends are still being stopped, with their number. A
  // new entry for such a uid waits, so that two backends never share its data.
  std::map<std::string, int> stopping_;
  std::condition_variable stopped_;
  Clock& clock_;
  const ProcTimings timings_;
  std::shared_ptr<hookTasks> hooks_ = std::make_shared<hookTasks>();
};

// A new manager with the defaults applied: AddrBase "127.0.0.1", PortMin 17400,
// PortMax 18400 (swapped when PortMax < PortMin), RestartCooldown 10 s.
std::shared_ptr<Manager> NewManager(ManagerConfig cfg, Clock& clock = SystemClock(), ProcTimings timings = {});

}  // namespace velmo::zbserver
