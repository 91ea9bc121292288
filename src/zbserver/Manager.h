#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "base/Duration.h"
#include "base/Error.h"
#include "base/Result.h"
#include "net/Asio.h"
#include "net/runtime/SharedOutcome.h"
#include "zbserver/BackendDetail.h"
#include "zbserver/ManagerConfig.h"
#include "zbserver/ManagerHooks.h"
#include "zbserver/ManagerStats.h"
#include "zbserver/Handoff.h"
#include "zbserver/LifecycleLog.h"
#include "zbserver/Proc.h"
#include "zbserver/ProcIndex.h"
#include "zbserver/ProcTimings.h"
#include "zbserver/StartQueue.h"
#include "zbserver/Status.h"
#include "net/proxy/Backend.h"

namespace velmo::zbserver {

// The registry of per-user backends: at most one Proc per uid, each on a port
// of its own from the pool, with its own directories below DataRoot/users.
//
// Nobody waits on another user's backend. The manager's mutex is only ever
// held for map bookkeeping, never through a system call, a start or a stop;
// a request for a backend that runs takes not even that (TryUserBackend reads
// an index of its own). A start, a new uid's port probe and directories
// included, is queued for one of StartConcurrency slots and admitted in
// arrival order; it holds no thread: its waits run on the start queue's
// event loop, its blocking steps on the queue's few threads. Every Get that
// needs that backend meanwhile waits for the same start's outcome: GetAsync
// without holding a thread, Get by blocking its caller. A start still queued
// after the ready timeout fails unstarted.
// Stop, StopAll and ReapIdle block their caller through the termination (up
// to the grace period): call them from a thread that may block.
//
// Lock order: the manager's mutex, then a Proc's own or a shard of the fast
// path's index; never the other way round.
//
// Each start (when it begins and how it ended), stop, box limit's kill and
// hand-over is one line of the log and an entry of RecentEvents, written
// outside the mutex (LifecycleLog).
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // What Get hands out: the uid's backend (null when none is registered for
  // the uid) and the error of the attempt (empty on success).
  struct GetResult {
    std::shared_ptr<Proc> proc;
    Error err;
  };

  // Prefer NewManager (the manager must be owned by a shared_ptr). Applies the
  // defaults of ManagerConfig; clock measures cool-downs and idle times and
  // must outlive the manager; timings go to every backend process.
  Manager(ManagerConfig cfg, Clock& clock, ProcTimings timings = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Finds or registers the uid's entry and makes sure its backend runs. Errors:
  // tooManyUsersError, portExhaustedError, the plx home's directory error (new
  // uids), ErrCoolingDown, StartError (a data directory that cannot be made
  // among its causes), ErrShuttingDown. Concurrent calls for one uid share one start and its outcome.
  net::Task<GetResult> GetAsync(std::string uid);
  // The same, blocking the calling thread.
  GetResult Get(const std::string& uid);
  // Get, then the running backend's forwarding target (made once per start
  // or take-over, retired when the backend is stopped or found dead). Errors:
  // those of Get; StartError with the backend's last error when it does not
  // run; "zb server 地址非法(<addr>)" (BadUpstream) when its address has no
  // usable host:port form.
  net::Task<Result<std::shared_ptr<const net::Backend>>> UserBackendAsync(std::string uid);
  Result<std::shared_ptr<const net::Backend>> UserBackend(const std::string& uid);
  // The fast path of UserBackend for a registered backend that runs: it never
  // starts anything. Null means: take UserBackendAsync.
  std::shared_ptr<const net::Backend> TryUserBackend(const std::string& uid);
  // The address of the uid's entry, running or not; empty when not registered.
  std::string UserAddr(const std::string& uid);
  // The uid's data directory: DataRoot/users/<name>/server-data (see userDirName).
  [[nodiscard]] std::string UserDir(const std::string& uid) const;
  // Removes the uid's entry and stops its backend (a start in progress is
  // cancelled), then reports OnStop(uid, "stop"). Unknown uid: nothing.
  void Stop(const std::string& uid);
  // Removes every entry and stops every backend, all at the same time, each
  // reported with OnStop(uid, "shutdown"); returns when all are stopped. The
  // manager stays usable.
  void StopAll();
  // StopAll for good: from now on Get starts nothing and answers ErrShuttingDown.
  void Shutdown();
  // Removes entries idle for longer than IdleTTL: a running backend is stopped
  // and reported with OnStop(uid, "stop"), a down one is dropped silently; an
  // entry whose start is in progress is in use. Returns the uids it stopped.
  // IdleTTL 0 or less: nothing.
  std::vector<std::string> ReapIdle();
  // Hands every running backend over to a successor gateway: each one's
  // watchdog is ended without firing, and from then on this manager starts
  // nothing and stops nothing (Stop, StopAll and ReapIdle do nothing, Get
  // answers ErrShuttingDown for what does not run), while requests in flight
  // still reach the handed-over backends. Starts under way are waited for
  // first (each at most its ready timeout). No hook is called.
  std::vector<std::pair<std::string, Handoff>> HandOver();
  // Undoes HandOver when the successor failed: every backend is guarded again
  // and the manager works as before.
  void TakeBack();
  // Registers a backend handed over by the gateway before this one as the
  // uid's running entry on its port (which allocation then skips). No start,
  // no hook; its watchdog comes with ArmAdopted.
  Error Adopt(const std::string& uid, const Handoff& h);
  // Starts the watchdog of every adopted backend, once the gateway before
  // this one has let go of them.
  void ArmAdopted();
  // A snapshot of every registered backend; a backend still starting is not running.
  std::map<std::string, Status> Statuses();
  // Statuses with what each backend has been doing and costs (see BackendDetail).
  std::map<std::string, BackendDetail> Details();
  // The uid's detail, a new uid still being prepared included (starting);
  // empty when the uid has no entry. Starts nothing.
  std::optional<BackendDetail> Detail(const std::string& uid);
  // The start queue now.
  struct QueueState {
    std::size_t queued = 0;   // starts waiting for a start worker
    std::size_t running = 0;  // starts a worker is busy with
    std::size_t workers = 0;  // start worker threads made so far
    int concurrency = 0;      // at most this many starts at a time
  };
  QueueState StartQueueState();
  // Replaces each hook that is given; an empty function keeps the current one.
  void SetHooks(std::function<void(const std::string&, const std::string&)> onStart,
                std::function<void(const std::string&, const std::string&)> onStop,
                std::function<void(const std::string&)> onCrash);
  // Blocks until every hook call dispatched so far has returned. Hook calls
  // run one after another on a thread of the manager's, outside every lock:
  // a hook must return soon (the webhook only queues its delivery). The
  // destructor, too, waits for the hook calls dispatched before it: a hook
  // must never wait for the thread that drops the last reference.
  void WaitHooks();

  // Closes the live exchanges (tunnels) of that login session, on every
  // backend: its logout. Never waits for them to end.
  void CloseSession(const std::string& sessionId);
  // Every running backend's forwarding target by uid, handed over or not:
  // what a live upgrade moves or announces the tunnels of.
  std::vector<std::pair<std::string, std::shared_ptr<const net::Backend>>> RunningBackends();

  // The registered backends by state, counted now.
  struct StateCounts {
    std::size_t running = 0;
    std::size_t starting = 0;  // queued or being started, new uids included
    std::size_t down = 0;
    std::size_t startsQueued = 0;   // starts waiting for a slot
    std::size_t startsRunning = 0;  // starts holding a slot
    std::size_t startWorkers = 0;   // threads of the start queue made so far
    std::map<std::string, std::size_t> tunnels;  // open tunnels by uid, where there are any
  };
  StateCounts CountStates();
  // Starts and stops so far.
  [[nodiscard]] const ManagerStats& Stats() const { return stats_; }
  // The backends' recent lifecycle events (the last 200), oldest first; each
  // was also written to the log.
  [[nodiscard]] std::vector<EventLog::Event> RecentEvents() const { return lifecycle_->Recent(); }
  // Where the backends' lifecycle is logged; the admin routes note their actions there too.
  [[nodiscard]] LifecycleLog& Lifecycle() { return *lifecycle_; }

  [[nodiscard]] const std::string& ZbBin() const { return cfg_.ZbBin; }
  // The box the backends run in; null when they run unboxed.
  [[nodiscard]] const std::shared_ptr<const sandbox::Sandbox>& Box() const { return cfg_.Box; }
  [[nodiscard]] Duration IdleTTL() const { return cfg_.IdleTTL; }
  // How many starts run at a time at most (slots of the start queue).
  [[nodiscard]] int StartConcurrency() const { return cfg_.StartConcurrency; }

 private:
  // How a start ended, for everyone who waited for it.
  struct startResult {
    Error err;             // empty: running
    bool retired = false;  // the entry was removed meanwhile: begin again
    Status st;             // what the backend's start ended with, when one ran
    Duration took{};       // how long that start took
  };
  using startOp = net::SharedOutcome<startResult>;
  // One registered uid. Fields other than proc are guarded by the manager's
// mutex; proc is set once, under it, before the entry is in procs_ (a new
// uid's is null while being prepared).
  struct entry {
    std::shared_ptr<Proc> proc;
    std::shared_ptr<startOp> op;  // the start in progress, if any
    bool retired = false;         // removed from the registry
    bool moved = false;           // made for a uid whose port was held by another program
  };
  // The hook calls not yet finished, run one after another by one dispatcher
  // thread; shared with that thread, which the destructor joins (or, when
  // run on that very thread, leaves to end on its own).
  struct hookTasks {
    std::mutex mu;
    std::thread thread;  // the dispatcher, once started
    std::condition_variable wake;  // a call was queued, or closing
    std::condition_variable idle;  // queue drained
    std::deque<std::function<void()>> queue;
    int running = 0;  // queued or running
    bool started = false;
    bool closing = false;
  };
  // A Get that has to wait for a start; launch: the Get made the start and
  // queues it, outside the mutex.
  struct pending {
    std::shared_ptr<entry> e;
    std::shared_ptr<startOp> op;
    bool launch = false;
  };
  // The part of Get that never waits: an answer, or the start to wait for.
  std::variant<GetResult, pending> beginGet(const std::string& uid);
  // Registers a new uid as being prepared (no port, no Proc yet), with its
  // start op set; with the mutex held.
  Result<std::shared_ptr<entry>> registerLocked(const std::string& uid);
  // Marks e's start as begun; with the mutex held. The caller then launches it.
  std::shared_ptr<startOp> startLocked(const std::string& uid, const std::shared_ptr<entry>& e);
  // Queues e's start for a slot; without the mutex.
  void launch(const std::string& uid, const std::shared_ptr<entry>& e, const std::shared_ptr<startOp>& op);
  // An admitted start, on the start loop: runStart, then its slot is freed
  // and op set.
  static net::Task<void> startTask(std::shared_ptr<Manager> self, std::string uid, std::shared_ptr<entry> e,
                                   std::shared_ptr<startOp> op, StartQueue::Slot slot);
  // A new uid's port and plx home, the data directory, the start, the
  // bookkeeping and hooks.
  net::Task<startResult> runStart(std::string uid, std::shared_ptr<entry> e);
  // Resumes once no removed backend of uid is being stopped, or e was removed.
  net::Task<void> untilStopped(const std::string& uid, const std::shared_ptr<entry>& e);
  // Has every start waiting in untilStopped look again.
  void notifyStopped();
  // A new uid's port, plx home and Proc; then the uid is registered. An error
  // unregisters it again.
  Error prepare(const std::string& uid, const std::shared_ptr<entry>& e);
  // Ends e's start without starting anything, with err for its waiters.
  startResult abandonStart(const std::string& uid, const std::shared_ptr<entry>& e, Error err);
  // Logs how e's start ended; without the mutex.
  void noteStart(const std::string& uid, const entry& e, const startResult& out);
  Result<std::shared_ptr<const net::Backend>> backendOf(const GetResult& got);

  // The next free port of the cycle, held for uid in ports_ while probed
  // (without the mutex) and afterwards; takes the mutex itself.
  Result<int> allocPort(const std::string& uid);
  // Gives back a port allocPort held for uid; with the mutex held.
  void releasePortLocked(int port, const std::string& uid);
  Result<std::string> prepareUserHome(const std::string& uid);
  // The configuration of the uid's backend on addr.
  ProcConfig procConfig(const std::string& uid, const std::string& addr, const std::string& plxHome) const;
  [[nodiscard]] std::string userPlxHome(const std::string& uid) const;
  bool coolingLocked(const std::string& uid);
  // What is left of the uid's cool-down; with the mutex held.
  Duration cooldownLeftLocked(const std::string& uid);
  // Removes e from the registry, with the mutex held, and marks the uid as
  // stopping; false when e is no longer the uid's entry.
  bool retireLocked(const std::string& uid, const std::shared_ptr<entry>& e);
  // Stops retired entries' backends side by side and reports each with
  // reason (logged as why); each stop is counted in `stops`.
  void stopRetired(std::vector<std::pair<std::string, std::shared_ptr<entry>>> retired, const std::string& reason,
                   std::string_view why, Counter& stops);

  void hookStart(const std::string& uid, const std::string& addr);
  void hookStop(const std::string& uid, const std::string& reason);
  void hookCrash(const std::string& uid);
  void dispatch(std::function<void()> call);

  std::mutex mu_;
  ManagerConfig cfg_;
  std::map<std::string, std::shared_ptr<entry>> procs_;
  // New uids whose port and directories their start is preparing; they
  // count towards the user limit, and a Get for one waits for its start.
  std::map<std::string, std::shared_ptr<entry>> preparing_;
  // The entries of procs_ without a start under way: the fast path's view.
  ProcIndex index_;
  std::map<int, std::string> ports_;
  std::int64_t nextPt_;
  std::map<std::string, MonoTime> lastFailAt_;
  // Uids whose removed backends are still being stopped, with their number. A
  // start for such a uid waits, so that two backends never share its data.
  std::map<std::string, int> stopping_;
  std::vector<std::function<void()>> stopWaiters_;  // starts in untilStopped
  std::condition_variable startEnded_;  // an entry's start has ended (HandOver waits for all)
  bool closed_ = false;
  bool handedOver_ = false;  // a successor owns the backends: stop nothing
  std::vector<std::string> handedUids_;  // the uids whose backends HandOver let go of
  Clock& clock_;
  const ProcTimings timings_;
  std::shared_ptr<hookTasks> hooks_ = std::make_shared<hookTasks>();
  ManagerStats stats_;
  // Shared with every backend, whose end (a limit of its box) may be noted after the manager is gone.
  std::shared_ptr<LifecycleLog> lifecycle_;
  // Last: destroyed first, after every start (each holds the manager) has ended.
  std::unique_ptr<StartQueue> starts_;
};

// A new manager with the defaults applied: AddrBase "127.0.0.1", PortMin 17400,
// PortMax 18400 (swapped when PortMax < PortMin), RestartCooldown 10 s,
// StartConcurrency four times the cores, at least 8 and at most 48.
std::shared_ptr<Manager> NewManager(ManagerConfig cfg, Clock& clock = SystemClock(), ProcTimings timings = {});

}  // namespace velmo::zbserver
