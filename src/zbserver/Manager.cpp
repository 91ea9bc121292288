#include "zbserver/Manager.h"

#include "base/Logger.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/Logger.h"
#include "net/runtime/Park.h"
#include "net/url/HostPort.h"
#include "zbserver/BlockingRunner.h"
#include "zbserver/DataRoot.h"
#include "zbserver/ManagerErrors.h"
#include "zbserver/ProcUnix.h"
#include "zbserver/UserDirName.h"
#include "zbserver/sandbox/Sandbox.h"

namespace velmo::zbserver {

namespace {

constexpr int kDefaultPortMin = 17400;
constexpr int kDefaultPortMax = 18400;
constexpr Duration kDefaultRestartCooldown = std::chrono::seconds(10);
constexpr int kMaxGetRounds = 8;
constexpr const char* kRestartedTooOften = "启动期间进程被反复停止";
constexpr const char* kQueuedTooLong = "排队等待启动超时";
// What NewProc makes of a ReadyTimeout of 0 or less.
constexpr Duration kDefaultReadyTimeout = std::chrono::seconds(8);
// A start mostly waits (the box's set-up, the ready-wait's polls), so more of
// them run at once than there are cores; a start holds no thread, and the
// bound keeps backends starting at the same moment from crowding the cores.
// Measured: a storm of 1000 new users on 4 cores is served whole in 13.7 s
// with 64, while with 48 the ready timeout (15 s) passed in some runs for
// those queued last, and 96 was no faster.
constexpr int kMinStartWorkers = 8;
constexpr int kMaxStartWorkers = 64;

int defaultStartConcurrency() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(4 * cores, kMinStartWorkers, kMaxStartWorkers);
}

std::string errnoText(int err) { return std::generic_category().message(err); }

// The parts joined with "/" and cleaned lexically; empty parts are left out.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  for (std::string_view part : parts)
    if (!part.empty()) p /= part;
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The content of a regular file; nullopt when it cannot be read.
std::optional<std::string> readRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        out = std::move(data);
        break;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// Copies the seed to dst unless dst exists already. O_EXCL never writes over
// an existing name, symbolic links included; a half-written copy is removed,
// since an existing settings file is never replaced later. Errors are ignored.
void seedSettings(const std::string& seed, const std::string& dst) {
  struct stat st {};
  if (::stat(dst.c_str(), &st) == 0 || errno != ENOENT) return;
  std::optional<std::string> content = readRegularFile(seed);
  if (!content) return;
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0;  // exactly 0600 whatever the umask
  std::string_view rest = *content;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0)
      rest.remove_prefix(static_cast<std::size_t>(n));
    else if (n < 0 && errno != EINTR)
      ok = false;
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(dst.c_str());
}

}  // namespace

Manager::Manager(ManagerConfig cfg, Clock& clock, ProcTimings timings)
    : cfg_(std::move(cfg)), clock_(clock), timings_(timings), lifecycle_(std::make_shared<LifecycleLog>(clock)) {
  if (cfg_.AddrBase.empty()) cfg_.AddrBase = "127.0.0.1";
  if (cfg_.PortMin == 0) cfg_.PortMin = kDefaultPortMin;
  if (cfg_.PortMax == 0) cfg_.PortMax = kDefaultPortMax;
  if (cfg_.PortMax < cfg_.PortMin) std::swap(cfg_.PortMin, cfg_.PortMax);
  if (cfg_.RestartCooldown <= Duration::zero()) cfg_.RestartCooldown = kDefaultRestartCooldown;
  if (cfg_.StartConcurrency <= 0) cfg_.StartConcurrency = defaultStartConcurrency();
  nextPt_ = cfg_.PortMin;
  // A start waits for a slot as long as it may wait for its backend.
  const Duration maxWait = cfg_.ReadyTimeout > Duration::zero() ? cfg_.ReadyTimeout : kDefaultReadyTimeout;
  starts_ = std::make_unique<StartQueue>(cfg_.StartConcurrency, maxWait, clock_);
}

Manager::~Manager() {
  // The dispatcher finishes what is queued, then ends, and the manager waits
  // for it: hooks point at objects that may die right after the manager, so
  // none may run once it is gone. Only when the last reference is dropped in
  // a hook call, on the dispatcher itself, is it left to end on its own.
  std::thread dispatcher;
  {
    std::lock_guard lock(hooks_->mu);
    hooks_->closing = true;
    dispatcher = std::move(hooks_->thread);
  }
  hooks_->wake.notify_all();
  if (!dispatcher.joinable()) return;
  if (dispatcher.get_id() == std::this_thread::get_id())
    dispatcher.detach();
  else
    dispatcher.join();
}

std::shared_ptr<Manager> NewManager(ManagerConfig cfg, Clock& clock, ProcTimings timings) {
  return std::make_shared<Manager>(std::move(cfg), clock, timings);
}

// Get registers a new uid, or finds its entry, under the manager's mutex, and
// when the backend does not run queues the start for a slot (one per
// entry at a time: later Gets find the start in progress and wait for the
// same outcome). A new uid is registered as being prepared: its port probe
// and plx home are the start's own first steps. A start needs no lock of
// the manager while it runs.
//
// An entry may be removed (Stop, StopAll, ReapIdle) while its start is in
// progress: the remover retires the entry and its Proc under the mutex, which
// cancels the start (Retire) and keeps any later one from starting anything,
// then stops the Proc. The start sees the entry retired, and the Gets that
// waited begin again as for a new uid, whose start waits until the removed
// backend is stopped. So no started backend is ever left without an entry, and
// two backends of one uid never run side by side.
std::variant<Manager::GetResult, Manager::pending> Manager::beginGet(const std::string& uid) {
  for (;;) {
    std::shared_ptr<entry> e;
    {
      std::lock_guard lock(mu_);
      if (closed_) return GetResult{nullptr, ErrShuttingDown};
      if (auto p = preparing_.find(uid); p != preparing_.end()) return pending{p->second, p->second->op};
      auto it = procs_.find(uid);
      if (it == procs_.end()) {
        // Handing over, or draining for a successor: nothing new starts.
        if (handedOver_) return GetResult{nullptr, ErrShuttingDown};
        Result<std::shared_ptr<entry>> made = registerLocked(uid);
        if (!made) return GetResult{nullptr, made.error()};
        return pending{*made, (*made)->op, true};
      }
      e = it->second;
      if (e->op) return pending{e, e->op};
    }
    // Asked without the mutex: a backend found dead is cleaned up on the way
    // (its files closed, its watchdog ended).
    const bool running = e->proc->Status().Running;
    std::lock_guard lock(mu_);
    if (closed_) return GetResult{nullptr, ErrShuttingDown};
    if (auto it = procs_.find(uid); it == procs_.end() || it->second != e) continue;  // removed meanwhile
    if (e->op) return pending{e, e->op};
    if (handedOver_) {
      // What runs is still served, nothing new starts.
      if (!running) return GetResult{nullptr, ErrShuttingDown};
      e->proc->Touch();
      return GetResult{e->proc, {}};
    }
    e->proc->Touch();
    if (running) return GetResult{e->proc, {}};
    if (coolingLocked(uid)) {
      stats_.startsCooldown.Add();
      return GetResult{e->proc, ErrCoolingDown};
    }
    return pending{e, startLocked(uid, e), true};
  }
}

Result<std::shared_ptr<Manager::entry>> Manager::registerLocked(const std::string& uid) {
  if (cfg_.MaxUsers > 0 && procs_.size() + preparing_.size() >= static_cast<std::size_t>(cfg_.MaxUsers))
    return Error::Make<tooManyUsersError>(cfg_.MaxUsers);
  auto e = std::make_shared<entry>();
  e->op = std::make_shared<startOp>();
  preparing_[uid] = e;
  return e;
}

Error Manager::prepare(const std::string& uid, const std::shared_ptr<entry>& e) {
  {
    std::lock_guard lock(mu_);
    if (e->retired) return Error::New(ErrorKind::Unavailable, "removed while being prepared");
  }
  Result<int> port = allocPort(uid);
  Result<std::string> home = port ? prepareUserHome(uid) : Result<std::string>(port.error());
  std::shared_ptr<Proc> proc;
  if (home) proc = NewProc(procConfig(uid, cfg_.AddrBase + ":" + std::to_string(*port), *home), clock_, timings_);
  std::lock_guard lock(mu_);
  // Removed meanwhile (Stop, StopAll): the caller sees e retired, and its Gets begin again.
  Error err = !home         ? home.error()
              : e->retired  ? Error::New(ErrorKind::Unavailable, "removed while being prepared")
              : (closed_ || handedOver_) ? ErrShuttingDown
                                         : Error{};
  if (auto it = preparing_.find(uid); it != preparing_.end() && it->second == e) preparing_.erase(it);
  if (err) {
    if (port) releasePortLocked(*port, uid);
    return err;
  }
  if (e->moved) logger::Printf("用户 {} 的 zb server 改用新地址 {}", uid, proc->Config().Addr);
  e->proc = std::move(proc);
  procs_[uid] = e;
  lastFailAt_.erase(uid);
  return {};
}

ProcConfig Manager::procConfig(const std::string& uid, const std::string& addr, const std::string& plxHome) const {
  ProcConfig pc;
  pc.ZbBin = cfg_.ZbBin;
  pc.Addr = addr;
  pc.DataDir = UserDir(uid);
  pc.ReadyTimeout = cfg_.ReadyTimeout;
  pc.PlxHome = plxHome;
  pc.ExtraEnv = cfg_.ExtraEnv;
  pc.Box = cfg_.Box;
  // Noted on the reaper's thread, maybe after the manager is gone.
  pc.OnLimitKill = [log = std::weak_ptr<LifecycleLog>(lifecycle_), uid, addr](std::string_view limit) {
    if (auto l = log.lock()) l->KilledByLimit(uid, addr, limit);
  };
  // Temporary files of its own, beside its data: a shared /tmp would be a
  // way from one user's backend to another's.
  if (pc.Box) pc.TmpDir = joinPath({cfg_.DataRoot, "users", userDirName(uid), "tmp"});
  return pc;
}

std::shared_ptr<Manager::startOp> Manager::startLocked(const std::string& uid, const std::shared_ptr<entry>& e) {
  auto op = std::make_shared<startOp>();
  e->op = op;
  index_.Remove(uid);
  return op;
}

void Manager::launch(const std::string& uid, const std::shared_ptr<entry>& e, const std::shared_ptr<startOp>& op) {
  Error err = starts_->Push(
      [self = shared_from_this(), uid, e, op](Duration waited, bool expired, StartQueue::Slot slot) mutable {
        self->stats_.startQueueWait.Observe(waited.count());
        if (!expired) {
          // Admitted, on the start loop: the start's waits run there, its
          // blocking steps on the pool's threads.
          const net::asio::any_io_executor loop = self->starts_->Pool().Loop();
          net::asio::co_spawn(loop, startTask(std::move(self), uid, e, op, std::move(slot)),
                              [](const std::exception_ptr& ep) {
                                if (ep) std::rethrow_exception(ep);
                              });
          return;
        }
        self->stats_.startsExpired.Add();
        startResult out = self->abandonStart(uid, e, Error::Make<StartError>(kQueuedTooLong));
        self->noteStart(uid, *e, out);
        // Let go first: whoever learns the outcome and then drops the manager
        // ends it there and then, not later on this thread.
        self.reset();
        op->Set(std::move(out));
      });
  if (err) {
    startResult out = abandonStart(uid, e, Error::Make<StartError>(err.Text()));
    noteStart(uid, *e, out);
    op->Set(std::move(out));
  }
}

void Manager::noteStart(const std::string& uid, const entry& e, const startResult& out) {
  // A start whose entry went meanwhile is told by that stop (or by the move to another port).
  if (out.retired) return;
  const std::string addr = e.proc ? e.proc->Config().Addr : std::string();
  if (out.err) {
    const auto* failed = out.err.As<StartError>();
    lifecycle_->StartFailed(uid, addr, failed ? failed->LastError : out.err.Text());
  } else if (out.st.TakenOver) {
    lifecycle_->TakenOver(uid, addr, out.st.PID);
  } else {
    lifecycle_->Ready(uid, addr, out.st.PID, out.took);
  }
}

net::Task<void> Manager::startTask(std::shared_ptr<Manager> self, std::string uid, std::shared_ptr<entry> e,
                                   std::shared_ptr<startOp> op, StartQueue::Slot slot) {
  startResult out = co_await self->runStart(uid, e);
  self->noteStart(uid, *e, out);
  // The next start may begin; then let go of the manager, so that whoever
  // learns the outcome and then drops it ends it there and then.
  slot.Release();
  self.reset();
  op->Set(std::move(out));
}

Manager::startResult Manager::abandonStart(const std::string& uid, const std::shared_ptr<entry>& e, Error err) {
  std::lock_guard lock(mu_);
  e->op.reset();
  startEnded_.notify_all();
  if (e->retired) return {{}, true};
  if (!e->proc) {
    // A new uid: it was never registered.
    if (auto it = preparing_.find(uid); it != preparing_.end() && it->second == e) preparing_.erase(it);
    return {std::move(err)};
  }
  index_.Put(uid, e->proc);
  return {std::move(err)};
}

net::Task<void> Manager::untilStopped(const std::string& uid, const std::shared_ptr<entry>& e) {
  for (bool done = false; !done;) {
    co_await net::Park([&](std::function<void()> resume) {
      std::unique_lock lock(mu_);
      done = e->retired || !stopping_.contains(uid);
      if (!done) {
        stopWaiters_.emplace_back(std::move(resume));  // looked at again after the next stop
        return;
      }
      lock.unlock();
      resume();
    });
  }
}

void Manager::notifyStopped() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(stopWaiters_);
  }
  for (auto& w : waiters) w();
}

net::Task<Manager::startResult> Manager::runStart(std::string uid, std::shared_ptr<entry> e) {
  const BlockingRunner blocking = starts_->Pool().Runner();
  if (!e->proc) {
    Error err;
    auto prep = [&] { err = prepare(uid, e); };
    co_await RunBlocking(blocking, prep);
    if (err) {
      std::lock_guard lock(mu_);
      e->op.reset();
      startEnded_.notify_all();
      if (e->retired) co_return startResult{{}, true};
      co_return startResult{err};
    }
  }
  // A removed backend of this uid may still be stopping: never two on one data directory.
  co_await untilStopped(uid, e);
  lifecycle_->StartRequested(uid, e->proc->Config().Addr);
  // The data directory is made before every start. When it cannot be made,
  // that is the start's failure, with the directory's fault as its cause: it
  // takes the failure tail, so a lasting fault cools down and is reported
  // instead of being retried on every request, and a fault mended meanwhile
  // starts the backend.
  Error dirErr;
  auto dirs = [&] {
    dirErr = DataRoot::MakeDir(e->proc->Config().DataDir, 0755);
    if (!dirErr && !e->proc->Config().TmpDir.empty()) dirErr = DataRoot::MakeDir(e->proc->Config().TmpDir, 0700);
  };
  co_await RunBlocking(blocking, dirs);
  Status st;
  const MonoTime began = clock_.Now();
  if (!dirErr) {
    st = co_await e->proc->StartAsync(blocking);  // starts nothing once the entry is retired
  } else {
    st.LastError = dirErr.Text();
  }
  const Duration took = clock_.Now() - began;

  std::unique_lock lock(mu_);
  e->op.reset();
  startEnded_.notify_all();
  if (e->retired) co_return startResult{{}, true};
  if (!st.Running && e->proc->PortForeign()) {
    // Another program holds the port: the uid moves to a fresh entry on
    // another one, and the Gets that waited begin again and start that.
    auto it = procs_.find(uid);
    if (it != procs_.end() && it->second == e) {
      procs_.erase(it);
      std::erase_if(ports_, [&](const auto& kv) { return kv.second == uid; });
      e->retired = true;
      e->proc->Retire();
      Result<std::shared_ptr<entry>> moved = registerLocked(uid);
      if (!moved) co_return startResult{moved.error()};
      (*moved)->moved = true;
      lock.unlock();
      launch(uid, *moved, (*moved)->op);
      co_return startResult{{}, true};
    }
  }
  index_.Put(uid, e->proc);
  stats_.startDuration.Observe(took.count());
  (st.Running ? stats_.startsOK : stats_.startsFailed).Add();
  if (st.Running) {
    lastFailAt_.erase(uid);
    lock.unlock();
    hookStart(uid, st.Addr);
    co_return startResult{{}, false, st, took};
  }
  lastFailAt_[uid] = clock_.Now();
  lock.unlock();
  hookCrash(uid);
  co_return startResult{Error::Make<StartError>(st.LastError), false, st, took};
}

// A Get whose entry was removed under it begins again; after this many rounds
// in a row (each needs a concurrent Stop, StopAll or reap) it gives up.
Manager::GetResult Manager::Get(const std::string& uid) {
  for (int round = 0; round < kMaxGetRounds; ++round) {
    auto begun = beginGet(uid);
    if (auto* done = std::get_if<GetResult>(&begun)) return std::move(*done);
    auto& p = std::get<pending>(begun);
    if (p.launch) launch(uid, p.e, p.op);
    startResult out = p.op->WaitBlocking();
    if (!out.retired) return {p.e->proc, out.err};
  }
  return {nullptr, Error::Make<StartError>(kRestartedTooOften)};
}

net::Task<Manager::GetResult> Manager::GetAsync(std::string uid) {
  for (int round = 0; round < kMaxGetRounds; ++round) {
    auto begun = beginGet(uid);
    if (auto* done = std::get_if<GetResult>(&begun)) co_return std::move(*done);
    pending p = std::get<pending>(std::move(begun));
    if (p.launch) launch(uid, p.e, p.op);
    startResult out = co_await p.op->Wait();
    if (!out.retired) co_return GetResult{p.e->proc, out.err};
  }
  co_return GetResult{nullptr, Error::Make<StartError>(kRestartedTooOften)};
}

Result<std::shared_ptr<const net::Backend>> Manager::backendOf(const GetResult& got) {
  if (got.err) return got.err;
  Proc::Target t = got.proc->ForwardingTarget();
  if (!t.status.Running) return Error::Make<StartError>(t.status.LastError);
  if (t.addrErr) return Error::Wrap(ErrorKind::BadUpstream, "zb server 地址非法(" + t.status.Addr + ")", t.addrErr);
  return std::shared_ptr<const net::Backend>(std::move(t.backend));
}

Result<std::shared_ptr<const net::Backend>> Manager::UserBackend(const std::string& uid) { return backendOf(Get(uid)); }

net::Task<Result<std::shared_ptr<const net::Backend>>> Manager::UserBackendAsync(std::string uid) {
  GetResult got = co_await GetAsync(std::move(uid));
  co_return backendOf(got);
}

std::string Manager::UserAddr(const std::string& uid) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(uid);
  return it == procs_.end() ? std::string() : it->second->proc->Config().Addr;
}

std::string Manager::UserDir(const std::string& uid) const {
  return joinPath({cfg_.DataRoot, "users", userDirName(uid), "server-data"});
}

std::string Manager::userPlxHome(const std::string& uid) const {
  return joinPath({cfg_.DataRoot, "users", userDirName(uid), "plx-home"});
}

bool Manager::retireLocked(const std::string& uid, const std::shared_ptr<entry>& e) {
  auto it = procs_.find(uid);
  if (it == procs_.end() || it->second != e) return false;
  procs_.erase(it);
  std::erase_if(ports_, [&](const auto& kv) { return kv.second == uid; });
  e->retired = true;
  e->proc->Retire();  // a start in progress gives up; none begins any more
  index_.Remove(uid);
  ++stopping_[uid];
  return true;
}

void Manager::stopRetired(std::vector<std::pair<std::string, std::shared_ptr<entry>>> retired,
                          const std::string& reason, std::string_view why, Counter& stops) {
  auto stopOne = [this, &reason, why, &stops](const std::string& uid, entry& e) {
    const std::int64_t pid = e.proc->Status().PID;  // what is about to be stopped; 0 when down
    (void)e.proc->Stop();
    stops.Add();
    lifecycle_->Stopped(uid, e.proc->Config().Addr, pid, why);
    {
      std::lock_guard lock(mu_);
      if (auto it = stopping_.find(uid); it != stopping_.end() && --it->second <= 0) stopping_.erase(it);
    }
    notifyStopped();
    hookStop(uid, reason);
  };
  // Side by side: each backend gets its SIGTERM and its whole grace period,
  // and twenty of them take one grace period, not twenty.
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < retired.size(); ++i) {
    auto* one = &retired[i];
    try {
      threads.emplace_back([&stopOne, one] { stopOne(one->first, *one->second); });
    } catch (const std::system_error&) {
      stopOne(one->first, *one->second);
    }
  }
  if (!retired.empty()) stopOne(retired[0].first, *retired[0].second);
  for (auto& t : threads) t.join();
}

void Manager::Stop(const std::string& uid) {
  std::vector<std::pair<std::string, std::shared_ptr<entry>>> retired;
  {
    std::lock_guard lock(mu_);
    if (handedOver_) return;
    // Still being prepared: nothing runs, so nothing is stopped or reported.
    if (auto p = preparing_.find(uid); p != preparing_.end()) {
      p->second->retired = true;
      preparing_.erase(p);
      return;
    }
    auto it = procs_.find(uid);
    if (it == procs_.end()) return;
    std::shared_ptr<entry> e = it->second;
    retireLocked(uid, e);
    retired.emplace_back(uid, std::move(e));
  }
  stopRetired(std::move(retired), "stop", "stop", stats_.stopsStop);
}

void Manager::StopAll() {
  std::vector<std::pair<std::string, std::shared_ptr<entry>>> all;
  {
    std::lock_guard lock(mu_);
    if (handedOver_) return;
    for (auto& [uid, e] : preparing_) e->retired = true;
    preparing_.clear();
    while (!procs_.empty()) {
      auto [uid, e] = *procs_.begin();
      retireLocked(uid, e);
      all.emplace_back(uid, std::move(e));
    }
  }
  stopRetired(std::move(all), "shutdown", "shutdown", stats_.stopsShutdown);
}

void Manager::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  StopAll();
  if (cfg_.Box) cfg_.Box->RemoveParents();
}

std::vector<std::string> Manager::ReapIdle() {
  const Duration ttl = cfg_.IdleTTL;
  if (ttl <= Duration::zero()) return {};
  // The backends are asked outside the mutex (finding one dead cleans it
  // up); what changed meanwhile (a start began, the entry went) is left alone.
  std::vector<std::pair<std::string, std::shared_ptr<entry>>> settled;
  {
    std::lock_guard lock(mu_);
    if (handedOver_) return {};
    for (auto& [uid, e] : procs_)
      if (!e->op) settled.emplace_back(uid, e);  // a start in progress is use, not idleness
  }
  struct idleOne {
    std::string uid;
    std::shared_ptr<entry> e;
    bool running;
  };
  std::vector<idleOne> candidates;
  for (auto& [uid, e] : settled)
    if (e->proc->IdleFor() > ttl) candidates.push_back({uid, e, e->proc->Status().Running});
  std::vector<std::pair<std::string, std::shared_ptr<entry>>> idle;
  {
    std::lock_guard lock(mu_);
    if (handedOver_) return {};
    for (auto& [uid, e, running] : candidates) {
      auto it = procs_.find(uid);
      if (it == procs_.end() || it->second != e || e->op) continue;
      if (e->proc->IdleFor() <= ttl) continue;  // used meanwhile (IdleFor makes no system call)
      retireLocked(uid, e);
      if (running) {
        idle.emplace_back(uid, std::move(e));
      } else {
        // A down entry goes silently, with its failure time.
        lastFailAt_.erase(uid);
        if (auto s = stopping_.find(uid); s != stopping_.end() && --s->second <= 0) stopping_.erase(s);
      }
    }
  }
  std::vector<std::string> stopped;
  for (auto& [uid, e] : idle) stopped.push_back(uid);
  stopRetired(std::move(idle), "stop", "idle", stats_.stopsIdle);
  return stopped;
}

std::vector<std::pair<std::string, Handoff>> Manager::HandOver() {
  std::vector<std::pair<std::string, Handoff>> out;
  std::unique_lock lock(mu_);
  handedOver_ = true;
  // Starts under way end first (within their ready timeout): a backend left
  // behind would share its data directory with the one the successor starts.
  startEnded_.wait(lock, [&] {
    return preparing_.empty() &&
           std::none_of(procs_.begin(), procs_.end(), [](const auto& kv) { return kv.second->op != nullptr; });
  });
  for (auto& [uid, e] : procs_)
    if (std::optional<Handoff> h = e->proc->HandOff()) out.emplace_back(uid, std::move(*h));
  handedUids_.clear();
  for (const auto& [uid, h] : out) handedUids_.push_back(uid);
  lock.unlock();
  for (const auto& [uid, h] : out) lifecycle_->HandedOver(uid, h.addr, h.pid);
  return out;
}

void Manager::TakeBack() {
  std::vector<std::pair<std::string, std::string>> back;  // uid, address
  {
    std::lock_guard lock(mu_);
    if (!handedOver_) return;
    handedOver_ = false;
    for (auto& [uid, e] : procs_) e->proc->TakeBack();
    for (const std::string& uid : handedUids_)
      if (auto it = procs_.find(uid); it != procs_.end()) back.emplace_back(uid, it->second->proc->Config().Addr);
    handedUids_.clear();
  }
  for (const auto& [uid, addr] : back) lifecycle_->TakenBack(uid, addr);
}

Error Manager::Adopt(const std::string& uid, const Handoff& h) {
  Result<net::HostPort> hp = net::ParseHostPort(h.addr);
  if (!hp || !hp->port) return Error::New("handed-over backend of " + uid + ": bad address " + h.addr);
  const int port = static_cast<int>(*hp->port);
  std::unique_lock lock(mu_);
  if (procs_.contains(uid) || preparing_.contains(uid))
    return Error::New("handed-over backend of " + uid + ": the uid is registered already");
  if (auto it = ports_.find(port); it != ports_.end())
    return Error::New("handed-over backend of " + uid + ": port " + std::to_string(port) + " belongs to " + it->second);
  auto e = std::make_shared<entry>();
  e->proc = NewProc(procConfig(uid, h.addr, cfg_.PerUserHome ? userPlxHome(uid) : std::string()), clock_, timings_);
  e->proc->Adopt(h);
  procs_[uid] = e;
  ports_[port] = uid;
  index_.Put(uid, e->proc);
  lock.unlock();
  lifecycle_->Adopted(uid, h.addr, h.pid);
  return {};
}

void Manager::ArmAdopted() {
  std::lock_guard lock(mu_);
  for (auto& [uid, e] : procs_) e->proc->ArmWatchdog();
}

void Manager::CloseSession(const std::string& sessionId) {
  if (sessionId.empty()) return;
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard lock(mu_);
    for (auto& [uid, e] : procs_) procs.push_back(e->proc);
  }
  for (auto& p : procs)
    if (auto b = p->ForwardingTarget().backend) b->exchanges().CloseSession(sessionId);
}

std::vector<std::pair<std::string, std::shared_ptr<const net::Backend>>> Manager::RunningBackends() {
  std::vector<std::pair<std::string, std::shared_ptr<Proc>>> procs;
  {
    std::lock_guard lock(mu_);
    for (auto& [uid, e] : procs_) procs.emplace_back(uid, e->proc);
  }
  std::vector<std::pair<std::string, std::shared_ptr<const net::Backend>>> out;
  for (auto& [uid, p] : procs)
    if (auto b = p->ForwardingTarget().backend) out.emplace_back(uid, std::move(b));
  return out;
}

Manager::StateCounts Manager::CountStates() {
  StateCounts out;
  out.startsQueued = starts_->Waiting();
  out.startsRunning = starts_->Running();
  out.startWorkers = starts_->Workers();
  // The backends are asked outside the mutex (finding one dead cleans it up).
  std::vector<std::pair<std::string, std::shared_ptr<Proc>>> settled;
  {
    std::lock_guard lock(mu_);
    out.starting = preparing_.size();
    for (auto& [uid, e] : procs_) {
      if (e->op)
        ++out.starting;
      else
        settled.emplace_back(uid, e->proc);
    }
  }
  for (auto& [uid, proc] : settled) {
    const Status st = proc->Status();
    if (st.Running)
      ++out.running;
    else
      ++out.down;
    if (st.Tunnels > 0) out.tunnels.emplace(uid, static_cast<std::size_t>(st.Tunnels));
  }
  return out;
}

std::map<std::string, Status> Manager::Statuses() {
  std::vector<std::pair<std::string, std::shared_ptr<Proc>>> procs;
  {
    std::lock_guard lock(mu_);
    for (auto& [uid, e] : procs_) procs.emplace_back(uid, e->proc);
  }
  // Asked without the mutex: finding a backend dead cleans it up.
  std::map<std::string, Status> out;
  for (auto& [uid, proc] : procs) out.emplace(uid, proc->Status());
  return out;
}

void Manager::SetHooks(std::function<void(const std::string&, const std::string&)> onStart,
                       std::function<void(const std::string&, const std::string&)> onStop,
                       std::function<void(const std::string&)> onCrash) {
  std::lock_guard lock(mu_);
  if (onStart) cfg_.Hooks.OnStart = std::move(onStart);
  if (onStop) cfg_.Hooks.OnStop = std::move(onStop);
  if (onCrash) cfg_.Hooks.OnCrash = std::move(onCrash);
}

void Manager::WaitHooks() {
  std::unique_lock lock(hooks_->mu);
  hooks_->idle.wait(lock, [&] { return hooks_->running == 0; });
}

// The candidate is taken for uid under the mutex and probed without it; a
// port that fails the probe is given back, and the cycle goes on from the
// cursor, so concurrent allocations never probe or hand out the same port.
Result<int> Manager::allocPort(const std::string& uid) {
  const std::int64_t attempts = static_cast<std::int64_t>(cfg_.PortMax) - cfg_.PortMin + 1;
  for (std::int64_t i = 0; i < attempts; ++i) {
    std::int64_t candidate = 0;
    {
      std::lock_guard lock(mu_);
      candidate = nextPt_;
      if (++nextPt_ > cfg_.PortMax) nextPt_ = cfg_.PortMin;
      if (ports_.contains(static_cast<int>(candidate))) continue;
      ports_[static_cast<int>(candidate)] = uid;
    }
    const int probe = probePort(cfg_.AddrBase, candidate);
    if (probe == 0) return static_cast<int>(candidate);
    std::lock_guard lock(mu_);
    releasePortLocked(static_cast<int>(candidate), uid);
    if (probe > 0) {
      // Out of descriptors says nothing about the ports: no start now, and
      // the port stays the next candidate.
      nextPt_ = candidate;
      return Error::New(ErrorKind::Unavailable, "probe port " + std::to_string(candidate) + ": " + errnoText(probe));
    }
  }
  return Error::Make<portExhaustedError>(cfg_.PortMin, cfg_.PortMax);
}

Result<std::string> Manager::prepareUserHome(const std::string& uid) {
  if (!cfg_.PerUserHome) return std::string();
  std::string home = userPlxHome(uid);
  if (Error err = DataRoot::MakeDir(home, 0755)) return err;
  if (!cfg_.SettingsSeed.empty()) seedSettings(cfg_.SettingsSeed, home + "/settings.json");
  return home;
}

void Manager::releasePortLocked(int port, const std::string& uid) {
  // Only while still uid's: a removal of the uid meanwhile may have freed it for another.
  if (auto it = ports_.find(port); it != ports_.end() && it->second == uid) ports_.erase(it);
}

bool Manager::coolingLocked(const std::string& uid) {
  auto it = lastFailAt_.find(uid);
  return it != lastFailAt_.end() && clock_.Now() - it->second < cfg_.RestartCooldown;
}

void Manager::hookStart(const std::string& uid, const std::string& addr) {
  std::function<void(const std::string&, const std::string&)> h;
  {
    std::lock_guard lock(mu_);
    h = cfg_.Hooks.OnStart;
  }
  if (h) dispatch([h = std::move(h), uid, addr] { h(uid, addr); });
}

void Manager::hookStop(const std::string& uid, const std::string& reason) {
  std::function<void(const std::string&, const std::string&)> h;
  {
    std::lock_guard lock(mu_);
    h = cfg_.Hooks.OnStop;
  }
  if (h) dispatch([h = std::move(h), uid, reason] { h(uid, reason); });
}

void Manager::hookCrash(const std::string& uid) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lock(mu_);
    h = cfg_.Hooks.OnCrash;
  }
  if (h) dispatch([h = std::move(h), uid] { h(uid); });
}

// Hook calls run on one dispatcher thread, in the order dispatched, never
// under a lock of the manager's or a Proc's; the manager waits for them only
// when it is destroyed.
// One thread rather than one per call: a burst of starts must not become a
// burst of threads. Should no thread be available the call runs here instead
// of being lost.
void Manager::dispatch(std::function<void()> call) {
  std::shared_ptr<hookTasks> tasks = hooks_;
  std::unique_lock lock(tasks->mu);
  tasks->queue.push_back(std::move(call));
  ++tasks->running;
  if (!tasks->started) {
    try {
      tasks->thread = std::thread([tasks] {
        std::unique_lock lock(tasks->mu);
        for (;;) {
          tasks->wake.wait(lock, [&] { return tasks->closing || !tasks->queue.empty(); });
          if (tasks->queue.empty()) return;  // closing, and nothing left
          std::function<void()> next = std::move(tasks->queue.front());
          tasks->queue.pop_front();
          lock.unlock();
          try {
            next();
          } catch (...) {
            // A hook's failure is its own business and must not end the process.
          }
          next = nullptr;  // release the hook's captures before the call counts as done
          lock.lock();
          if (--tasks->running == 0) tasks->idle.notify_all();
        }
      });
      tasks->started = true;
    } catch (const std::system_error&) {
      std::function<void()> now = std::move(tasks->queue.back());
      tasks->queue.pop_back();
      lock.unlock();
      try {
        now();
      } catch (...) {
      }
      lock.lock();
      if (--tasks->running == 0) tasks->idle.notify_all();
      return;
    }
  }
  tasks->wake.notify_one();
}

}  // namespace velmo::zbserver
