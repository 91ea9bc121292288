#include "zbserver/Proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/Logger.h"
#include "base/Strings.h"
#include "net/client/HttpClient.h"
#include "net/runtime/Park.h"
#include "net/url/HostPort.h"
#include "zbserver/FilePath.h"
#include "zbserver/HealthProbe.h"
#include "zbserver/ProcUnix.h"
#include "zbserver/Resolve.h"
#include "zbserver/SpawnRecord.h"
#include "zbserver/sandbox/Sandbox.h"

extern char** environ;

namespace velmo::zbserver {
namespace {

constexpr Duration kDefaultReadyTimeout = std::chrono::seconds(8);
// The failure of a start that a Stop (or Retire) cut short.
constexpr const char* kStartCancelled = "zb server 启动已中止(进程被停止)";
constexpr const char* kOomKilled = "zb server 超出内存上限(VELMO_BACKEND_MEMORY_MAX),已被系统终止";

// The gateway's own settings that hold secrets, and the service manager's
// sockets that speak for the gateway: no backend ever sees them.
constexpr std::string_view kSecretVars[] = {
    "VELMO_ADMIN_TOKEN", "VELMO_WEBHOOK_SECRET", "SSO_CLIENT_SECRET", "VELMO_SESSIONS_REDIS",
    "VELMO_SESSIONS_REDIS_PASSWORD", "VELMO_PROXY_SECRET", "NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID",
    "LISTEN_FDNAMES", "VELMO_HANDOVER_FD", "VELMO_LISTEN_FD", "VELMO_METRICS_LISTEN_FD"};

// The port of a backend's address; 0 when it has none.
int portOf(const std::string& addr) {
  Result<net::HostPort> hp = net::ParseHostPort(addr);
  return hp && hp->port ? *hp->port : 0;
}

// The name of a backend's box: its port, unique among the backends of one data root.
std::string boxName(const std::string& addr) { return "zb-" + std::to_string(portOf(addr)); }

// Whether something holds addr's port: a listen there fails. A probe that
// cannot run (no descriptors) says nothing either way, and holds nothing.
bool portHeld(const std::string& addr) {
  Result<net::HostPort> hp = net::ParseHostPort(addr);
  return hp && hp->port && probePort(hp->host, *hp->port) < 0;
}

std::string systemText(int err) { return std::generic_category().message(err); }

std::string watchdogFailure(const Error& cause) { return "无法启动看护进程: " + cause.Text(); }

// The whole content of a (small) file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// Whether GET /v1/health on addr with the token answers 200. The body is not read.
bool healthy(const net::HttpClient& client, const std::string& addr, const std::string& token,
             Duration limit) {
  net::HttpClient::Request req;
  req.url = "http://" + addr + "/v1/health";
  req.header.set(net::http::field::authorization, "Bearer " + token);
  req.timeout = limit;
  req.readBody = false;
  auto resp = client.Do(req);
  return resp && resp->status == 200;
}

}  // namespace

bool gatewaySecretVar(std::string_view name) {
  for (auto v : kSecretVars) {
    if (name == v) return true;
  }
  return false;
}

std::vector<std::string> backendEnv(const std::string& plxHome, const std::vector<std::string>& extra,
                                    const std::string& tmpDir) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (!gatewaySecretVar(kv.substr(0, kv.find('=')))) all.emplace_back(kv);
  }
  if (!plxHome.empty()) all.push_back("PLX_HOME=" + plxHome);
  if (!tmpDir.empty()) all.push_back("TMPDIR=" + tmpDir);
  all.insert(all.end(), extra.begin(), extra.end());

  // Each name once, with the value of its last occurrence, at the place of its first.
  std::vector<std::string> out;
  std::map<std::string, std::size_t, std::less<>> at;
  for (auto& kv : all) {
    auto eq = kv.find('=');
    std::string name = eq == std::string::npos ? kv : kv.substr(0, eq);
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh) {
      out.push_back(std::move(kv));
    } else {
      out[it->second] = std::move(kv);
    }
  }
  return out;
}

Proc::Proc(ProcConfig cfg, Clock& clock, ProcTimings timings)
    : cfg_(std::move(cfg)), clock_(clock), timings_(timings), lastUse_(clock.Now()) {
  // The reaper's own descriptors are had now: a start that fails for want of
  // descriptors must still be able to hand its child over to be reaped.
  (void)ChildReaper::Instance();
}

Proc::~Proc() {
  // Nobody can call in any more; the background reaper owns the child.
  if (running_ && pid_ != 0) watchdog_.Abandon();
  if (backend_) backend_->Retire();
}

std::shared_ptr<Proc> NewProc(ProcConfig cfg, Clock& clock, ProcTimings timings) {
  if (cfg.ReadyTimeout <= Duration::zero()) cfg.ReadyTimeout = kDefaultReadyTimeout;
  return std::make_shared<Proc>(std::move(cfg), clock, timings);
}

Status Proc::Start() {
  // A loop of its own, run by the caller, which may block: the blocking
  // steps run on it too.
  net::asio::io_context ctx{1};
  BlockingRunner here = [ex = ctx.get_executor()](std::function<void()> step) {
    net::asio::post(ex, std::move(step));
  };
  std::optional<zbserver::Status> out;
  std::exception_ptr failed;
  net::asio::co_spawn(ctx, StartAsync(here), [&](std::exception_ptr ep, zbserver::Status st) {
    failed = ep;
    out = std::move(st);
  });
  ctx.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

net::Task<Status> Proc::StartAsync(BlockingRunner blocking) {
  for (;;) {
    bool joined = false;
    {
      std::lock_guard lock(mu_);
      if (running_ && !(ended_ && ended_->load(std::memory_order_acquire))) {
        lastUse_ = clock_.Now();
        co_return statusLocked();
      }
      if (retired_) co_return statusLocked();
      if (!busy_) {
        cleanupLocked();
        busy_ = starting_ = true;
        cancel_ = false;
        break;
      }
      // Another Start's outcome is this one's too; after a Stop, start afresh.
      joined = starting_;
    }
    co_await untilIdle();
    if (joined) {
      std::lock_guard lock(mu_);
      co_return statusLocked();
    }
  }

  Attempt a;
  auto launch = [this, &a] { launchAttempt(a); };
  co_await RunBlocking(blocking, launch);
  if (a.child && a.err.empty()) {
    if (Error err = co_await waitReady(a)) a.err = err.Text();
  }
  if (a.child && !a.err.empty()) {
    auto fail = [this, &a] { endFailedChild(a); };
    co_await RunBlocking(blocking, fail);
  }

  std::vector<std::function<void()>> waiters;
  zbserver::Status st;
  {
    std::lock_guard lock(mu_);
    busy_ = starting_ = false;
    cv_.notify_all();
    waiters.swap(idleWaiters_);
    st = commitLocked(a);
  }
  for (auto& w : waiters) w();
  co_return st;
}

net::Task<void> Proc::untilIdle() {
  co_await net::Park([this](std::function<void()> resume) {
    std::unique_lock lock(mu_);
    if (busy_) {
      idleWaiters_.emplace_back(std::move(resume));
      return;
    }
    lock.unlock();
    resume();
  });
}

Status Proc::commitLocked(Attempt& a) {
  if (!a.logPath.empty()) logPath_ = a.logPath;
  portForeign_ = a.foreign;
  if (!a.err.empty()) {
    lastErr_ = a.err;
    return statusLocked();
  }
  running_ = true;
  lastErr_.clear();
  lastUse_ = clock_.Now();
  markRunningSinceLocked();
  watchdog_ = std::move(a.watchdog);
  if (a.adopted) {
    token_ = a.adopted->token;
    pid_ = 0;
    adoptedPid_ = a.adopted->pid;
    box_ = std::move(a.adopted->box);
    noticeEndLocked(adoptedPid_, false, nullptr);
    makeBackendLocked();
    return statusLocked();
  }
  token_ = a.token;
  pid_ = a.child.Pid();
  box_ = std::move(a.box);
  logFile_ = std::move(a.log);
  noticeEndLocked(pid_, true, &a.child);  // the next status notices the end
  makeBackendLocked();
  return statusLocked();
}

// The blocking first part of an attempt, without the lock: take-over, or
// the spawn and its watchdog. A child it leaves in a.child is to be waited
// for when a.err is empty, else to be ended.
void Proc::launchAttempt(Attempt& a) {
  if (cancelled()) {
    a.err = kStartCancelled;
    return;
  }
  // A port that can be bound has no listener: nothing to take over, and no
  // listener to look for (a run of lsof over every process), which a class
  // of new users arriving at once would otherwise pay per start.
  if (portHeld(cfg_.Addr)) {
    Probe probe = probeAdopt(cfg_, timings_);
    if (probe.adopted) {
      auto wd = startWatchdog(probe.adopted->pid, false, timings_,
                              probe.adopted->box ? probe.adopted->box->CleanupDirs() : std::vector<std::string>{});
      if (!wd) {
        // Not taken over unguarded: it stays as it was found, and the next
        // start tries again.
        a.err = watchdogFailure(wd.error());
        logger::Printf("zb server {} {}", cfg_.Addr, a.err);
        return;
      }
      a.watchdog = std::move(*wd);
      a.adopted = std::move(probe.adopted);
      return;  // a Stop waiting behind this start stops the taken-over backend
    }
    if (!probe.foreign.empty()) {
      logger::Printf("{}", probe.foreign);
      a.err = probe.foreign;
      a.foreign = true;
      return;
    }
  }

  // A port something else holds gets no backend of ours, and no token (the
  // ready-wait would send it to whoever answers there): the user moves on.
  if (portHeld(cfg_.Addr)) {
    a.err = fmt::format("端口 {} 已被其他进程占用(未能确认是谁):不在此启动 zb server", cfg_.Addr);
    logger::Printf("{}", a.err);
    a.foreign = true;
    return;
  }

  std::string logPath = JoinFilePath({cfg_.DataDir, "server.log"});
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log) {
    a.err = "open " + logPath + ": " + systemText(errno);
    return;
  }

  SpawnOptions opts;
  opts.program = cfg_.ZbBin;
  opts.args = {"server", "-addr", cfg_.Addr, "-data", cfg_.DataDir};
  opts.env = backendEnv(cfg_.PlxHome, cfg_.ExtraEnv, cfg_.TmpDir);
  opts.stdoutFd = log.get();
  opts.stderrFd = log.get();
  opts.attr = childProcAttr();
  if (cfg_.Box) {
    // The box runs the program by its path: found here, by the rule a plain start uses.
    std::string program = cfg_.ZbBin.find('/') == std::string::npos ? lookup(cfg_.ZbBin) : cfg_.ZbBin;
    if (program.empty()) {
      a.err = "start " + cfg_.ZbBin + ": executable file not found in $PATH";
      return;
    }
    if (program[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) program = JoinFilePath({cwd, program});
    }
    // Told here, as a plain start tells it: in the box it would only be an early exit.
    if (::access(program.c_str(), X_OK) != 0) {
      a.err = "start " + cfg_.ZbBin + ": " + systemText(errno);
      return;
    }
    sandbox::Sandbox::Request req;
    req.name = boxName(cfg_.Addr);
    req.port = portOf(cfg_.Addr);
    req.program = program;
    for (const std::string* d : {&cfg_.DataDir, &cfg_.PlxHome, &cfg_.TmpDir}) {
      if (!d->empty()) req.ownDirs.push_back(*d);
    }
    auto box = cfg_.Box->Confine(req);
    if (!box) {
      a.err = box.error().Text();
      return;
    }
    opts.program = program;
    (*box)->Wrap(opts);
    a.box = std::move(*box);
  }
  auto child = ChildProcess::Spawn(opts);
  if (!child) {
    a.err = child.error().Text();
    if (a.box) a.box->KillAll();  // nothing runs in it: this removes it
    return;  // the log file closes with `log`
  }
  a.child = std::move(*child);
  SpawnRecord(cfg_.DataDir).Write(a.child.Pid());
  a.log = std::move(log);
  a.logPath = logPath;
  // Guarded from the spawn on: should this process die during the ready-wait,
  // the watchdog ends the half-started backend. One that cannot have its
  // watchdog (no descriptor or process left for it) does not run at all: it
  // would outlive this process.
  auto wd = startWatchdog(a.child.Pid(), true, timings_, a.box ? a.box->CleanupDirs() : std::vector<std::string>{});
  if (!wd) {
    a.err = watchdogFailure(wd.error());
    logger::Printf("zb server {} {}", cfg_.Addr, a.err);
    return;
  }
  a.watchdog = std::move(*wd);
}

// The end of a child whose start failed, blocking through the termination's grace.
void Proc::endFailedChild(Attempt& a) {
  // A backend that ended by itself no longer holds its port: whoever does
  // now took it while it started (another gateway's backend, between the
  // check and the bind). Asked at once, before the termination's grace,
  // as that other one may be gone by then.
  bool held = a.child.Terminated() && portHeld(cfg_.Addr);
  // The child is still unreaped here, so its group id cannot have been
  // reused: the group gets SIGTERM and, after the grace, SIGKILL.
  if (alive(a.child.Pid())) killProcTree(a.child.Pid(), true, timings_);
  if (a.box) a.box->KillAll();
  a.watchdog.End();
  a.child.ReapInBackground();
  // Ours is gone now in any case: whoever listens took the port.
  if (held || portHeld(cfg_.Addr)) {
    logger::Printf("端口 {} 在 zb server 启动时被其他进程占用", cfg_.Addr);
    a.foreign = true;
  }
}

Proc::Probe Proc::probeAdopt(const ProcConfig& cfg, const ProcTimings& timings) {
  Probe out;
  const pid_t listener = listenerPID(cfg.Addr);
  if (listener == 0) return out;  // nobody to take over (or nobody known to be ours): start afresh
  std::unique_ptr<sandbox::Confinement> box = cfg.Box ? cfg.Box->Reopen(boxName(cfg.Addr)) : nullptr;
  const bool ours = (box && box->Owns(listener)) || SpawnRecord(cfg.DataDir).Names(listener);
  if (!ours) {
    out.foreign = fmt::format("端口 {} 上的进程(pid {})不是本网关启动的 zb server:不予接管,不发送令牌", cfg.Addr,
                              listener);
    return out;
  }
  auto content = readWholeFile(JoinFilePath({cfg.DataDir, "token"}));
  if (!content) return out;
  std::string token(TrimSpace(*content));
  if (token.empty()) return out;
  if (!healthy(net::HttpClient(), cfg.Addr, token, timings.probeTimeout)) return out;
  out.adopted = Adopted{token, listener, std::move(box)};
  return out;
}

// On the caller's executor, never blocking it: timers between the poll
// cycles and a non-blocking health request. A Stop or Retire ends it at once.
net::Task<Error> Proc::waitReady(Attempt& a) {
  const net::asio::any_io_executor ex = co_await net::asio::this_coro::executor;
  struct waiter {
    explicit waiter(const net::asio::any_io_executor& ex) : poll(ex), probe(ex) {}
    net::asio::steady_timer poll;
    HealthProbe probe;
    bool cancelled = false;
  };
  auto w = std::make_shared<waiter>(ex);
  {
    std::lock_guard lock(mu_);
    if (cancel_) co_return Error::New(kStartCancelled);
    wakeReady_ = [w, ex] {
      net::asio::post(ex, [w] {
        w->cancelled = true;
        w->poll.cancel();
        w->probe.Cancel();
      });
    };
  }
  const auto deadline = std::chrono::steady_clock::now() + cfg_.ReadyTimeout;
  const std::string tokenPath = JoinFilePath({cfg_.DataDir, "token"});
  Error out = Error::New(fmt::format("等待 zb server 就绪超时(详见 {})", a.logPath));
  boost::system::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto content = readWholeFile(tokenPath)) a.token = std::string(TrimSpace(*content));
    if (!a.token.empty() && co_await w->probe.Healthy(cfg_.Addr, a.token, timings_.probeTimeout)) {
      out = {};
      break;
    }
    if (w->cancelled) {
      out = Error::New(kStartCancelled);
      break;
    }
    // Looks without reaping: the child is reaped only after its group was terminated.
    if (a.child.Terminated()) {
      out = Error::New(fmt::format("zb server 进程已退出(详见 {})", a.logPath));
      break;
    }
    w->poll.expires_after(timings_.readyPoll);
    co_await w->poll.async_wait(net::asio::redirect_error(net::asio::use_awaitable, ec));
    if (w->cancelled) {
      out = Error::New(kStartCancelled);
      break;
    }
  }
  std::lock_guard lock(mu_);
  wakeReady_ = nullptr;
  co_return out;
}

bool Proc::cancelled() {
  std::lock_guard lock(mu_);
  return cancel_;
}

Status Proc::Status() {
  std::lock_guard lock(mu_);
  return statusLocked();
}

bool Proc::runningLocked() {
  if (!running_) return false;
  if (ended_ && ended_->load(std::memory_order_acquire)) {
    if (box_ && box_->OomKilled()) lastErr_ = kOomKilled;
    cleanupLocked();
    return false;
  }
  return true;
}

void Proc::noticeEndLocked(pid_t pid, bool ownChild, ChildProcess* child) {
  ended_.reset();
  if (pid == 0) return;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ended_ = ended;
  // The flag outlives this Proc if need be; the reaper only sets it.
  // The box's end is settled (its limit noted, its leftovers ended, its
  // cgroup removed) before the end is reported, on the reaper's thread.
  auto onEnd = [ended, box = box_, sandbox = cfg_.Box, addr = cfg_.Addr, told = cfg_.OnLimitKill] {
    if (box) {
      box->Ended();
      if (box->OomKilled()) {
        sandbox->CountOomKill();
        if (told)
          told("memory");
        else
          logger::Printf("zb server {} 超出内存上限,已被系统终止", addr);
      }
    }
    ended->store(true, std::memory_order_release);
  };
  if (ownChild) {
    child->ReapInBackground(std::move(onEnd));
  } else {
    ChildReaper::Instance().NoticeEnd(pid, std::move(onEnd));
  }
}

Status Proc::statusLocked() {
  zbserver::Status st;
  st.Addr = cfg_.Addr;
  st.DataDir = cfg_.DataDir;
  st.LastError = lastErr_;
  st.LogPath = logPath_;
  if (!runningLocked()) return st;
  st.Running = true;
  st.PID = pid_ != 0 ? pid_ : adoptedPid_;
  st.TakenOver = pid_ == 0;
  st.Token = token_;
  if (backend_) st.Tunnels = static_cast<std::int64_t>(backend_->exchanges().Count());
  return st;
}

Status Proc::Stop() {
  std::unique_lock lock(mu_);
  if (starting_) cancelLocked();
  cv_.notify_all();
  cv_.wait(lock, [&] { return !busy_; });
  if (handedOff_) return statusLocked();  // the successor's to stop
  busy_ = true;
  const pid_t adopted = adoptedPid_;
  const bool adoptedGroup = adopted != 0 && adoptedPgid_ == adopted;
  const pid_t pid = pid_;
  std::shared_ptr<sandbox::Confinement> box = box_;
  adoptedPid_ = 0;
  lock.unlock();

  if (adopted != 0 && alive(adopted)) killProcTree(adopted, adoptedGroup, timings_);
  if (pid != 0 && alive(pid)) killProcTree(pid, true, timings_);
  // Whatever of the box outlived its main process (or left its group) ends here.
  if (box) box->KillAll();
  if (pid != 0) SpawnRecord(cfg_.DataDir).Remove();

  lock.lock();
  busy_ = false;
  cv_.notify_all();
  std::vector<std::function<void()>> waiters;
  waiters.swap(idleWaiters_);
  cleanupLocked();
  zbserver::Status st = statusLocked();
  lock.unlock();
  for (auto& w : waiters) w();
  return st;
}

void Proc::Retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
  if (starting_) cancelLocked();
  cv_.notify_all();
}

void Proc::cancelLocked() {
  cancel_ = true;
  if (wakeReady_) wakeReady_();
}

void Proc::makeBackendLocked() {
  std::shared_ptr<net::Backend> b = net::Backend::New("http", cfg_.Addr, "", token_, nullptr, clock_);
  if (b->fault()) {
    backendErr_ = b->fault();
    return;
  }
  backend_ = std::move(b);
}

void Proc::cleanupLocked() {
  // Requests still under way keep the Backend; its connections go now.
  if (backend_) backend_->Retire();
  backend_.reset();
  backendErr_ = Error();
  logFile_.reset();
  watchdog_.End();
  running_ = false;
  pid_ = 0;
  adoptedPid_ = 0;
  adoptedPgid_ = 0;
  ended_.reset();
  box_.reset();
  handedOff_ = false;
  token_.clear();
}

std::optional<Handoff> Proc::HandOff() {
  std::lock_guard lock(mu_);
  if (busy_ || handedOff_ || !runningLocked()) return std::nullopt;
  Handoff h;
  h.addr = cfg_.Addr;
  h.token = token_;
  h.idle = idleLocked();
  if (pid_ != 0) {
    h.pid = h.pgid = pid_;  // started here: the leader of its own group
  } else {
    h.pid = adoptedPid_;
    h.pgid = adoptedPgid_;
  }
  if (h.pid == 0) return std::nullopt;  // taken over without a known process: nothing to guard
  watchdog_.Disarm();
  handedOff_ = true;
  return h;
}

void Proc::TakeBack() {
  {
    std::lock_guard lock(mu_);
    if (!handedOff_) return;
    handedOff_ = false;
  }
  ArmWatchdog();
}

void Proc::Adopt(const Handoff& h) {
  std::lock_guard lock(mu_);
  cleanupLocked();
  running_ = true;
  lastErr_.clear();
  token_ = h.token;
  adoptedPid_ = h.pid;
  adoptedPgid_ = h.pgid;
  if (cfg_.Box) box_ = cfg_.Box->Reopen(boxName(cfg_.Addr));
  noticeEndLocked(adoptedPid_, false, nullptr);
  lastUse_ = clock_.Now() - h.idle;
  markRunningSinceLocked();
  makeBackendLocked();
}

void Proc::ArmWatchdog() {
  std::lock_guard lock(mu_);
  if (!running_ || handedOff_ || watchdog_) return;
  const std::vector<std::string> dirs = box_ ? box_->CleanupDirs() : std::vector<std::string>{};
  const pid_t target = pid_ != 0 ? pid_ : adoptedPid_;
  if (target == 0) return;
  // Started here: the leader of its own group; handed over: its group when it leads one.
  const bool group = pid_ != 0 || adoptedPgid_ == adoptedPid_;
  auto wd = startWatchdog(target, group, timings_, dirs);
  // A running backend stays: it serves its user; only a gateway's crash
  // would now leave it behind.
  if (!wd) {
    logger::Printf("zb server {} {}", cfg_.Addr, watchdogFailure(wd.error()));
    return;
  }
  watchdog_ = std::move(*wd);
}

Proc::Target Proc::ForwardingTarget() {
  std::lock_guard lock(mu_);
  Target t;
  t.status = statusLocked();
  if (t.status.Running) {
    t.backend = backend_;
    t.addrErr = backendErr_;
  }
  return t;
}

std::shared_ptr<const net::Backend> Proc::TryTouchBackend() {
  std::lock_guard lock(mu_);
  if (!runningLocked() || !backend_) return nullptr;
  lastUse_ = clock_.Now();
  return backend_;
}

bool Proc::PortForeign() {
  std::lock_guard lock(mu_);
  return portForeign_;
}

sandbox::CgroupUsage Proc::Usage() {
  std::shared_ptr<sandbox::Confinement> box;
  {
    std::lock_guard lock(mu_);
    if (!runningLocked()) return {};
    box = box_;
  }
  return box ? box->Usage() : sandbox::CgroupUsage{};
}

void Proc::Touch() {
  std::lock_guard lock(mu_);
  lastUse_ = clock_.Now();
}

Duration Proc::IdleFor() {
  std::lock_guard lock(mu_);
  return idleLocked();
}

Proc::Activity Proc::CurrentActivity() {
  std::lock_guard lock(mu_);
  Activity a;
  a.status = statusLocked();
  a.idle = idleLocked();
  if (a.status.Running) {
    a.startedAt = runningSinceWall_;
    a.uptime = clock_.Now() - runningSince_;
    if (backend_) a.connections = backend_->use().Open();
  }
  return a;
}

void Proc::markRunningSinceLocked() {
  runningSince_ = clock_.Now();
  runningSinceWall_ = clock_.WallNow();
}

Duration Proc::idleLocked() {
  MonoTime last = lastUse_;
  if (backend_) {
    // An exchange under way (a stream, a tunnel, a slow upload) is use; the
    // idle time counts from the end of the last one.
    if (backend_->use().Open() > 0) return Duration::zero();
    if (auto end = backend_->use().LastEnd(); end && *end > last) last = *end;
  }
  return clock_.Now() - last;
}

}  // namespace velmo::zbserver
