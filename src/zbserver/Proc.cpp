#include "zbserver/Proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/Strings.h"
#include "net/client/HttpClient.h"
#include "zbserver/FilePath.h"
#include "zbserver/ProcUnix.h"

extern char** environ;

namespace velmo::zbserver {
namespace {

constexpr Duration kDefaultReadyTimeout = std::chrono::seconds(8);
// The failure of a start that a Stop (or Retire) cut short.
constexpr const char* kStartCancelled = "zb server 启动已中止(进程被停止)";

std::string systemText(int err) { return std::generic_category().message(err); }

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

std::optional<std::vector<std::string>> backendEnv(const std::string& plxHome,
                                                   const std::vector<std::string>& extra) {
  if (plxHome.empty() && extra.empty()) return std::nullopt;
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  if (!plxHome.empty()) all.push_back("PLX_HOME=" + plxHome);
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
    : cfg_(std::move(cfg)), clock_(clock), timings_(timings), lastUse_(clock.Now()) {}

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
  std::unique_lock lock(mu_);
  for (;;) {
    if (running_ && !(ended_ && ended_->load(std::memory_order_acquire))) {
      lastUse_ = clock_.Now();
      return statusLocked();
    }
    if (retired_) return statusLocked();
    if (!busy_) break;
    // Another Start's outcome is this one's too; after a Stop, start afresh.
    const bool joined = starting_;
    cv_.wait(lock, [&] { return !busy_; });
    if (joined) return statusLocked();
  }
  cleanupLocked();
  busy_ = starting_ = true;
  cancel_ = false;
  lock.unlock();

  Attempt a = attempt();

  lock.lock();
  busy_ = starting_ = false;
  cv_.notify_all();
  if (!a.logPath.empty()) logPath_ = a.logPath;
  if (!a.err.empty()) {
    lastErr_ = a.err;
    return statusLocked();
  }
  running_ = true;
  lastErr_.clear();
  lastUse_ = clock_.Now();
  watchdog_ = std::move(a.watchdog);
  if (a.adopted) {
    token_ = a.adopted->token;
    pid_ = 0;
    adoptedPid_ = a.adopted->pid;
    noticeEndLocked(adoptedPid_, false, nullptr);
    makeBackendLocked();
    return statusLocked();
  }
  token_ = a.token;
  pid_ = a.child.Pid();
  logFile_ = std::move(a.log);
  noticeEndLocked(pid_, true, &a.child);  // the next status notices the end
  makeBackendLocked();
  return statusLocked();
}

// One start attempt, without the lock: take-over, or spawn and ready-wait.
Proc::Attempt Proc::attempt() {
  Attempt a;
  if (cancelled()) {
    a.err = kStartCancelled;
    return a;
  }
  if (auto adopted = probeAdopt(cfg_, timings_)) {
    if (adopted->pid != 0) a.watchdog = startWatchdog(adopted->pid, false, timings_);
    a.adopted = std::move(adopted);
    return a;  // a Stop waiting behind this start stops the taken-over backend
  }

  std::string logPath = JoinFilePath({cfg_.DataDir, "server.log"});
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log) {
    a.err = "open " + logPath + ": " + systemText(errno);
    return a;
  }

  SpawnOptions opts;
  opts.program = cfg_.ZbBin;
  opts.args = {"server", "-addr", cfg_.Addr, "-data", cfg_.DataDir};
  opts.env = backendEnv(cfg_.PlxHome, cfg_.ExtraEnv);
  opts.stdoutFd = log.get();
  opts.stderrFd = log.get();
  opts.attr = childProcAttr();
  auto child = ChildProcess::Spawn(opts);
  if (!child) {
    a.err = child.error().Text();
    return a;  // the log file closes with `log`
  }
  a.child = std::move(*child);
  // Guarded from the spawn on: should this process die during the ready-wait,
  // the watchdog ends the half-started backend.
  a.watchdog = startWatchdog(a.child.Pid(), true, timings_);
  a.log = std::move(log);
  a.logPath = logPath;

  if (Error err = waitReady(a)) {
    a.err = err.Text();
    // The child is still unreaped here, so its group id cannot have been
    // reused: the group gets SIGTERM and, after the grace, SIGKILL.
    if (alive(a.child.Pid())) killProcTree(a.child.Pid(), true, timings_);
    a.watchdog.End();
    a.child.ReapInBackground();
  }
  return a;
}

std::optional<Proc::Adopted> Proc::probeAdopt(const ProcConfig& cfg, const ProcTimings& timings) {
  auto content = readWholeFile(JoinFilePath({cfg.DataDir, "token"}));
  if (!content) return std::nullopt;
  std::string token(TrimSpace(*content));
  if (token.empty()) return std::nullopt;
  if (!healthy(net::HttpClient(), cfg.Addr, token, timings.probeTimeout)) return std::nullopt;
  return Adopted{token, listenerPID(cfg.Addr)};
}

Error Proc::waitReady(Attempt& a) {
  auto deadline = std::chrono::steady_clock::now() + cfg_.ReadyTimeout;
  std::string tokenPath = JoinFilePath({cfg_.DataDir, "token"});
  net::HttpClient client;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto content = readWholeFile(tokenPath)) a.token = std::string(TrimSpace(*content));
    if (!a.token.empty() && healthy(client, cfg_.Addr, a.token, timings_.probeTimeout)) return {};
    // Looks without reaping: the child is reaped only after its group was terminated.
    if (a.child.Terminated()) return Error::New(fmt::format("zb server 进程已退出(详见 {})", a.logPath));
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, timings_.readyPoll, [&] { return cancel_; })) return Error::New(kStartCancelled);
  }
  return Error::New(fmt::format("等待 zb server 就绪超时(详见 {})", a.logPath));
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
  auto onEnd = [ended] { ended->store(true, std::memory_order_release); };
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
  st.Token = token_;
  return st;
}

Status Proc::Stop() {
  std::unique_lock lock(mu_);
  if (starting_) cancel_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !busy_; });
  if (handedOff_) return statusLocked();  // the successor's to stop
  busy_ = true;
  const pid_t adopted = adoptedPid_;
  const bool adoptedGroup = adopted != 0 && adoptedPgid_ == adopted;
  const pid_t pid = pid_;
  adoptedPid_ = 0;
  lock.unlock();

  if (adopted != 0 && alive(adopted)) killProcTree(adopted, adoptedGroup, timings_);
  if (pid != 0 && alive(pid)) killProcTree(pid, true, timings_);

  lock.lock();
  busy_ = false;
  cv_.notify_all();
  cleanupLocked();
  return statusLocked();
}

void Proc::Retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
  if (starting_) cancel_ = true;
  cv_.notify_all();
}

void Proc::makeBackendLocked() {
  std::shared_ptr<net::Backend> b = net::Backend::New("http", cfg_.Addr, "", token_);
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
  handedOff_ = false;
  token_.clear();
}

std::optional<Handoff> Proc::HandOff() {
  std::lock_guard lock(mu_);
  if (busy_ || handedOff_ || !runningLocked()) return std::nullopt;
  Handoff h;
  h.addr = cfg_.Addr;
  h.token = token_;
  h.idle = clock_.Now() - lastUse_;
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
  noticeEndLocked(adoptedPid_, false, nullptr);
  lastUse_ = clock_.Now() - h.idle;
  makeBackendLocked();
}

void Proc::ArmWatchdog() {
  std::lock_guard lock(mu_);
  if (!running_ || handedOff_ || watchdog_) return;
  if (pid_ != 0) {
    watchdog_ = startWatchdog(pid_, true, timings_);
  } else if (adoptedPid_ != 0) {
    watchdog_ = startWatchdog(adoptedPid_, adoptedPgid_ == adoptedPid_, timings_);
  }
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

void Proc::Touch() {
  std::lock_guard lock(mu_);
  lastUse_ = clock_.Now();
}

Duration Proc::IdleFor() {
  std::lock_guard lock(mu_);
  return clock_.Now() - lastUse_;
}

}  // namespace velmo::zbserver
