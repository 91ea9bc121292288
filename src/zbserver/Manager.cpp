#include "zbserver/Manager.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "zbserver/ManagerErrors.h"
#include "zbserver/UserDirName.h"

namespace velmo::zbserver {

namespace {

constexpr int kDefaultPortMin = 17400;
constexpr int kDefaultPortMax = 18400;
constexpr Duration kDefaultRestartCooldown = std::chrono::seconds(10);
// How many times one Get starts over after its entry was removed under it
// before it gives up; each round needs a concurrent Stop, StopAll or reap.
constexpr int kMaxGetRounds = 8;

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

// Creates dir and its missing parents with the given mode (before the umask).
Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::New("mkdir " + dir + ": " + errnoText(ENOTDIR));
  }
  if (std::size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or dir ends in "." or "..".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::New("mkdir " + dir + ": " + errnoText(err));
  }
  return {};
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

// Whether a TCP listener can be opened on host:port right now. The listener
// is closed at once: this reserves nothing.
bool probePort(const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) return false;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  const addrinfo* ai = res;  // an IPv4 address first, as the backend will listen on it
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      ai = a;
      break;
    }
  }
  bool ok = false;
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

Manager::Manager(ManagerConfig cfg, Clock& clock, ProcTimings timings)
    : cfg_(std::move(cfg)), clock_(clock), timings_(timings) {
  if (cfg_.AddrBase.empty()) cfg_.AddrBase = "127.0.0.1";
  if (cfg_.PortMin == 0) cfg_.PortMin = kDefaultPortMin;
  if (cfg_.PortMax == 0) cfg_.PortMax = kDefaultPortMax;
  if (cfg_.PortMax < cfg_.PortMin) std::swap(cfg_.PortMin, cfg_.PortMax);
  if (cfg_.RestartCooldown <= Duration::zero()) cfg_.RestartCooldown = kDefaultRestartCooldown;
  nextPt_ = cfg_.PortMin;
}

Manager::~Manager() = default;

std::shared_ptr<Manager> NewManager(ManagerConfig cfg, Clock& clock, ProcTimings timings) {
  return std::make_shared<Manager>(std::move(cfg), clock, timings);
}

// Get holds the manager's mutex twice for a new uid: to look it up, and to
// register it. Between the two another Get may have registered the uid; the
// second holding looks again and carries on as for a known uid, so one uid
// never gets two entries.
//
// An entry may be removed (Stop, StopAll, ReapIdle) while a Get that found it
// is about to start its backend. The start runs under the entry's start gate
// and only when the entry is not retired; a remover retires the entry under
// the manager's mutex and then stops its backend under the gate. So either the
// start comes first and the remover stops what it started, or the Get sees the
// entry retired, starts nothing and begins again as for a new uid (which waits
// until the old backend is stopped). No started backend is ever left running
// without an entry, and two backends of one uid never run side by side.
Manager::GetResult Manager::Get(const std::string& uid) {
  for (int round = 0; round < kMaxGetRounds; ++round) {
    std::shared_ptr<entry> e;
    bool cooling = false;
    bool isNew = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = procs_.find(uid); it != procs_.end()) {
        e = it->second;
        cooling = coolingLocked(uid);
      }
    }
    if (!e) {
      std::unique_lock lock(mu_);
      stopped_.wait(lock, [&] { return !stopping_.contains(uid); });
      if (auto it = procs_.find(uid); it != procs_.end()) {
        e = it->second;
        cooling = coolingLocked(uid);
      } else {
        if (cfg_.MaxUsers > 0 && procs_.size() >= static_cast<std::size_t>(cfg_.MaxUsers))
          return {nullptr, Error::Make<tooManyUsersError>(cfg_.MaxUsers)};
        Result<int> port = allocPort();
        if (!port) return {nullptr, port.error()};
        Result<std::string> home = prepareUserHome(uid);
        if (!home) return {nullptr, home.error()};
        ProcConfig pc;
        pc.ZbBin = cfg_.ZbBin;
        pc.Addr = cfg_.AddrBase + ":" + std::to_string(*port);
        pc.DataDir = UserDir(uid);
        pc.ReadyTimeout = cfg_.ReadyTimeout;
        pc.PlxHome = *home;
        pc.ExtraEnv = cfg_.ExtraEnv;
        e = std::make_shared<entry>();
        e->proc = NewProc(std::move(pc), clock_, timings_);
        procs_[uid] = e;
        ports_[*port] = uid;
        lastFailAt_.erase(uid);
        isNew = true;
      }
    }

    if (!isNew) {
      e->proc->Touch();
      if (e->proc->Status().Running) return {e->proc, {}};
      if (cooling) return {e->proc, ErrCoolingDown};
    }
    std::optional<startOutcome> out = startEntry(*e);
    if (!out) continue;  // removed meanwhile: begin again
    if (out->dirErr) return {e->proc, out->dirErr};
    if (!out->st.Running) return startFailed(uid, e, out->st);
    if (out->started) {
      clearFail(uid, e);
      hookStart(uid, isNew ? e->proc->Config().Addr : out->st.Addr);
    }
    return {e->proc, {}};
  }
  return {nullptr, Error::Make<StartError>("启动期间进程被反复停止")};
}

std::optional<Manager::startOutcome> Manager::startEntry(entry& e) {
  std::lock_guard gate(e.startGate);
  if (e.retired.load()) return std::nullopt;
  // The data directory is made before the first start of the entry, under
  // the gate: a concurrent Get that found the entry just registered must not
  // start the backend before its directory exists. Until that succeeds,
  // every Get tries again and reports the directory error.
  if (!e.dirReady) {
    if (Error err = mkdirAll(e.proc->Config().DataDir, 0755)) return startOutcome{{}, false, std::move(err)};
    e.dirReady = true;
  }
  // Starts of an entry all pass the gate: a backend found running here was
  // started by a Get this one waited for, which reports that start itself.
  Status st = e.proc->Status();
  if (st.Running) return startOutcome{std::move(st), false, {}};
  return startOutcome{e.proc->Start(), true, {}};
}

Manager::GetResult Manager::startFailed(const std::string& uid, const std::shared_ptr<entry>& e, const Status& st) {
  markFail(uid, e);
  hookCrash(uid);
  return {e->proc, Error::Make<StartError>(st.LastError)};
}

Result<Upstream> Manager::UserUpstream(const std::string& uid) {
  GetResult got = Get(uid);
  if (got.err) return got.err;
  Status st = got.proc->Status();
  if (!st.Running) return Error::Make<StartError>(st.LastError);
  const std::string text = "http://" + st.Addr;  // the parsed view refers to it
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return Error::Wrap("zb server 地址非法(" + st.Addr + ")", Error::New(url.error().message()));
  Upstream up;
  up.Target = *url;
  up.Token = st.Token;
  return up;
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
  ++stopping_[uid];
  return true;
}

void Manager::stopRetired(const std::string& uid, entry& e) {
  {
    std::lock_guard gate(e.startGate);  // a start in progress finishes first
    (void)e.proc->Stop();
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = stopping_.find(uid); it != stopping_.end() && --it->second <= 0) stopping_.erase(it);
  }
  stopped_.notify_all();
}

bool Manager::stopEntry(const std::string& uid, const std::shared_ptr<entry>& e) {
  {
    std::lock_guard lock(mu_);
    if (!retireLocked(uid, e)) return false;
  }
  stopRetired(uid, *e);
  hookStop(uid, "stop");
  return true;
}

void Manager::Stop(const std::string& uid) {
  std::shared_ptr<entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(uid);
    if (it == procs_.end()) return;
    e = it->second;
    retireLocked(uid, e);
  }
  stopRetired(uid, *e);
  hookStop(uid, "stop");
}

void Manager::StopAll() {
  std::vector<std::pair<std::string, std::shared_ptr<entry>>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [uid, e] : procs_) {
      e->retired = true;
      ++stopping_[uid];
      all.emplace_back(uid, e);
    }
    procs_.clear();
    ports_.clear();
  }
  for (auto& [uid, e] : all) {
    stopRetired(uid, *e);
    hookStop(uid, "shutdown");
  }
}

std::vector<std::string> Manager::ReapIdle() {
  const Duration ttl = cfg_.IdleTTL;
  if (ttl <= Duration::zero()) return {};
  std::vector<std::pair<std::string, std::shared_ptr<entry>>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = procs_.begin(); it != procs_.end();) {
      const std::string uid = it->first;
      std::shared_ptr<entry> e = it->second;
      // A start in progress is use, not idleness; skipping it also keeps a
      // down entry from being dropped while it is being started.
      std::unique_lock gate(e->startGate, std::try_to_lock);
      if (!gate.owns_lock()) {
        ++it;
        continue;
      }
      if (e->proc->IdleFor() > ttl && !e->proc->Status().Running) {
        e->retired = true;
        lastFailAt_.erase(uid);
        std::erase_if(ports_, [&](const auto& kv) { return kv.second == uid; });
        it = procs_.erase(it);
        continue;
      }
      if (e->proc->IdleFor() > ttl) idle.emplace_back(uid, e);
      ++it;
    }
  }
  // Each entry is stopped only while it is still the one found idle: a uid
  // stopped and registered anew meanwhile keeps its fresh backend.
  std::vector<std::string> stopped;
  for (auto& [uid, e] : idle)
    if (stopEntry(uid, e)) stopped.push_back(uid);
  return stopped;
}

std::map<std::string, Status> Manager::Statuses() {
  std::map<std::string, Status> out;
  std::lock_guard lock(mu_);
  for (auto& [uid, e] : procs_) out.emplace(uid, e->proc->Status());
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

Result<int> Manager::allocPort() {
  const std::int64_t attempts = static_cast<std::int64_t>(cfg_.PortMax) - cfg_.PortMin + 1;
  for (std::int64_t i = 0; i < attempts; ++i) {
    const std::int64_t candidate = nextPt_;
    if (++nextPt_ > cfg_.PortMax) nextPt_ = cfg_.PortMin;
    if (ports_.contains(static_cast<int>(candidate))) continue;
    if (probePort(cfg_.AddrBase, candidate)) return static_cast<int>(candidate);
  }
  return Error::Make<portExhaustedError>(cfg_.PortMin, cfg_.PortMax);
}

Result<std::string> Manager::prepareUserHome(const std::string& uid) {
  if (!cfg_.PerUserHome) return std::string();
  std::string home = userPlxHome(uid);
  if (Error err = mkdirAll(home, 0755)) return err;
  if (!cfg_.SettingsSeed.empty()) seedSettings(cfg_.SettingsSeed, home + "/settings.json");
  return home;
}

bool Manager::coolingLocked(const std::string& uid) {
  auto it = lastFailAt_.find(uid);
  return it != lastFailAt_.end() && clock_.Now() - it->second < cfg_.RestartCooldown;
}

void Manager::markFail(const std::string& uid, const std::shared_ptr<entry>& e) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(uid);
  if (it != procs_.end() && it->second == e) lastFailAt_[uid] = clock_.Now();
}

void Manager::clearFail(const std::string& uid, const std::shared_ptr<entry>& e) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(uid);
  if (it != procs_.end() && it->second == e) lastFailAt_.erase(uid);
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

// Each hook call runs on a thread of its own; nobody waits for it except
// WaitHooks. Should no thread be available the call runs here instead of
// being lost.
void Manager::dispatch(std::function<void()> call) {
  std::shared_ptr<hookTasks> tasks = hooks_;
  {
    std::lock_guard lock(tasks->mu);
    ++tasks->running;
  }
  auto run = [tasks, call = std::move(call)]() mutable {
    try {
      call();
    } catch (...) {
      // A hook's failure is its own business and must not end the process.
    }
    call = nullptr;  // release the hook's captures before the call counts as done
    {
      std::lock_guard lock(tasks->mu);
      --tasks->running;
    }
    tasks->idle.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
}

}  // namespace velmo::zbserver
