#include "zbserver/sandbox/BackendCgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "base/UniqueFd.h"
#include "zbserver/FilePath.h"
#include "zbserver/sandbox/CgroupFiles.h"
#include "zbserver/sandbox/CgroupMembership.h"

namespace velmo::zbserver::sandbox {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kCpuPeriodUsec = 100000;
constexpr std::uint64_t kCpuMinQuotaUsec = 1000;  // the kernel refuses less
// How long one round of KillAll waits for the killed to be gone, and for a
// freezer to report frozen, before it looks again.
constexpr auto kRoundWait = 100ms;

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::optional<std::uint64_t> readNumber(const std::string& path) {
  Result<std::string> s = ReadCgroupFile(path);
  if (!s) return std::nullopt;
  std::vector<std::string> w = SplitWords(*s);
  if (w.size() != 1) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : w[0]) {
    if (c < '0' || c > '9' || v > std::numeric_limits<std::uint64_t>::max() / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<std::uint64_t> keyedIn(const std::string& path, std::string_view key) {
  Result<std::string> s = ReadCgroupFile(path);
  if (!s) return std::nullopt;
  return KeyedValue(*s, key);
}

std::optional<std::uint64_t> countLines(const std::string& path) {
  Result<std::string> s = ReadCgroupFile(path);
  if (!s) return std::nullopt;
  return static_cast<std::uint64_t>(std::count(s->begin(), s->end(), '\n'));
}

// Whether pid has ended and waits to be reaped: the kernel keeps a zombie's
// v2 cgroup in /proc/<pid>/cgroup, although it is no member any more.
bool zombie(pid_t pid) {
  Result<std::string> stat = ReadCgroupFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;  // gone altogether
  std::size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
         (*stat)[close + 2] == 'X';
}

std::string parentDir(const std::string& dir) { return dir.substr(0, dir.rfind('/')); }

// SIGKILL for pid, but only while it is inside cgroup: the id is pinned by a
// process descriptor first, so a process that ended and whose id was reused
// meanwhile is never hit.
void killIfInside(pid_t pid, const BackendCgroup& cgroup) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) {
    if (errno == ENOSYS && cgroup.Contains(pid)) ::kill(pid, SIGKILL);
    return;
  }
  if (cgroup.Contains(pid)) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
}

}  // namespace

BackendCgroup::BackendCgroup(BackendCgroup&& o) noexcept
    : name_(std::move(o.name_)),
      places_(std::exchange(o.places_, {})),
      memoryV2_(o.memoryV2_),
      pidsV2_(o.pidsV2_),
      cpuV2_(o.cpuV2_),
      unapplied_(std::move(o.unapplied_)),
      oomBase_(o.oomBase_) {}

BackendCgroup& BackendCgroup::operator=(BackendCgroup&& o) noexcept {
  if (this != &o) {
    removeEmpty();
    name_ = std::move(o.name_);
    places_ = std::exchange(o.places_, {});
    memoryV2_ = o.memoryV2_;
    pidsV2_ = o.pidsV2_;
    cpuV2_ = o.cpuV2_;
    unapplied_ = std::move(o.unapplied_);
    oomBase_ = o.oomBase_;
  }
  return *this;
}

BackendCgroup::~BackendCgroup() { removeEmpty(); }

Result<BackendCgroup> BackendCgroup::assemble(const CgroupLayout& layout, std::string_view name, bool create) {
  if (!validName(name)) return Error::New(ErrorKind::BadRequest, "invalid cgroup name \"" + std::string(name) + "\"");
  if (!layout.Usable()) return Error::New(ErrorKind::Unavailable, "no usable cgroup hierarchy");
  using Where = CgroupLayout::Where;
  BackendCgroup cg;
  cg.name_ = std::string(name);
  const std::string& parent = layout.ParentName();
  auto placeIn = [&](Kind kind, const CgroupLayout::Hierarchy& h) {
    return Place{kind, h.Dir + "/" + parent + "/" + cg.name_, CleanFilePath(h.Own + "/" + parent + "/" + cg.name_)};
  };
  if (layout.V2Usable()) {
    cg.places_.push_back(placeIn(Kind::V2, *layout.V2()));
    // The parent passes the controllers on; made (and told) here so that the
    // backend's directory gets their files.
    if (create) {
      const std::string dir = layout.V2()->Dir + "/" + parent;
      if (Error e = MakeCgroupDir(dir)) return e;
      std::vector<std::string> want;
      for (std::string_view c : CgroupLayout::kControllers) {
        if (layout.Controller(c) == Where::V2) want.emplace_back(c);
      }
      (void)CgroupLayout::EnableControllers(dir, want);  // what failed shows as a missing limit file
    }
  }
  static constexpr std::pair<Kind, std::string_view> kV1[] = {
      {Kind::Pids, "pids"}, {Kind::Memory, "memory"}, {Kind::Cpu, "cpu"}};
  for (auto [kind, c] : kV1) {
    if (layout.Controller(c) == Where::V1) cg.places_.push_back(placeIn(kind, *layout.V1(c)));
  }
  // Without cgroup.kill the freezer keeps a fork loop still while it is killed.
  const CgroupLayout::Hierarchy* freezer = layout.V1("freezer");
  if (freezer && freezer->Writable &&
      (!layout.V2Usable() || !PathExists(layout.V2()->Dir + "/" + parent + "/cgroup.kill"))) {
    cg.places_.push_back(placeIn(Kind::Freezer, *freezer));
  }
  cg.memoryV2_ = layout.Controller("memory") == Where::V2;
  cg.pidsV2_ = layout.Controller("pids") == Where::V2;
  cg.cpuV2_ = layout.Controller("cpu") == Where::V2;
  return cg;
}

Result<BackendCgroup> BackendCgroup::Create(const CgroupLayout& layout, std::string_view name,
                                            const ResourceLimits& limits) {
  Result<BackendCgroup> r = assemble(layout, name, true);
  if (!r) return r;
  BackendCgroup cg = std::move(*r);
  std::vector<Place> all = std::exchange(cg.places_, {});
  std::vector<std::string> made;
  auto fail = [&](Error e) -> Result<BackendCgroup> {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    cg.places_.clear();
    return e;
  };
  std::map<Kind, std::string> missing;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Place& p = all[i];
    bool created = false;
    Error e = p.kind == Kind::V2 ? Error() : MakeCgroupDir(parentDir(p.dir));
    if (!e) e = MakeCgroupDir(p.dir, &created);
    if (e) {
      if (i == 0) return fail(e);  // the cgroup that tells membership
      missing[p.kind] = e.Text();
      continue;
    }
    if (created) {
      made.push_back(p.dir);
    } else {
      Result<std::vector<pid_t>> in = PidsBelow(p.dir);
      if (!in) return fail(in.error());
      if (!in->empty()) {
        return fail(Error::New(ErrorKind::Conflict, "cgroup " + p.dir + " is in use by " +
                                                        std::to_string(in->size()) + " processes"));
      }
    }
    cg.places_.push_back(p);
  }
  for (const auto& [kind, why] : missing) {
    if ((kind == Kind::Memory && limits.MemoryMax) || (kind == Kind::Pids && limits.TasksMax) ||
        (kind == Kind::Cpu && limits.CpuMax > 0)) {
      cg.note(kind == Kind::Memory ? "memory" : kind == Kind::Pids ? "tasks" : "cpu", why);
    }
  }
  cg.applyLimits(layout, limits);
  cg.freeze(false, Clock::now());  // a reused cgroup may have been left frozen by a KillAll cut short
  if (Result<std::uint64_t> n = cg.oomCount()) cg.oomBase_ = *n;
  return cg;
}

Result<BackendCgroup> BackendCgroup::Open(const CgroupLayout& layout, std::string_view name) {
  Result<BackendCgroup> r = assemble(layout, name, false);
  if (!r) return r;
  BackendCgroup cg = std::move(*r);
  if (!PathExists(cg.primary().dir)) {
    std::string dir = cg.primary().dir;
    cg.places_.clear();
    return Error::New("no cgroup " + dir);
  }
  std::erase_if(cg.places_, [](const Place& p) { return !PathExists(p.dir); });
  return cg;
}

const BackendCgroup::Place* BackendCgroup::place(Kind k) const {
  for (const Place& p : places_) {
    if (p.kind == k) return &p;
  }
  return nullptr;
}

void BackendCgroup::note(std::string_view limit, std::string_view why) {
  unapplied_.push_back(std::string(limit) + ": " + std::string(why));
}

void BackendCgroup::applyLimits(const CgroupLayout& layout, const ResourceLimits& l) {
  using Where = CgroupLayout::Where;
  // A limit that is off is written as "no limit" too, for a reused directory;
  // only a limit that is on is reported when it fails.
  auto set = [&](std::string_view limit, const std::string& file, const std::string& value, bool on) {
    if (!PathExists(file)) {
      if (on) note(limit, file + " is missing");
      return false;
    }
    Error e = WriteCgroupFile(file, value);
    if (e && on) note(limit, e.Text());
    return !e;
  };
  auto notInUse = [&](std::string_view limit, std::string_view controller) {
    if (layout.Controller(controller) == Where::None) {
      note(limit, "no " + std::string(controller) + " cgroup in use");
    }
  };

  const Place* v2 = place(Kind::V2);
  const std::string memory = l.MemoryMax ? std::to_string(l.MemoryMax) : std::string();
  if (memoryV2_ && v2) {
    if (set("memory", v2->dir + "/memory.max", l.MemoryMax ? memory : "max", l.MemoryMax != 0)) {
      // No swap on top of the limit; and an OOM kill ends the whole backend,
      // not one process of it.
      const std::string swap = v2->dir + "/memory.swap.max";
      if (PathExists(swap)) set("swap", swap, l.MemoryMax ? "0" : "max", l.MemoryMax != 0);
      const std::string group = v2->dir + "/memory.oom.group";
      if (PathExists(group)) set("oom-group", group, "1", true);
    }
  } else if (const Place* m = place(Kind::Memory)) {
    // memsw (memory plus swap) may never be below the memory limit: lift it
    // first, then set both.
    const std::string memsw = m->dir + "/memory.memsw.limit_in_bytes";
    const bool hasMemsw = PathExists(memsw);
    if (hasMemsw) (void)WriteCgroupFile(memsw, "-1");
    if (set("memory", m->dir + "/memory.limit_in_bytes", l.MemoryMax ? memory : "-1", l.MemoryMax != 0) &&
        hasMemsw && l.MemoryMax) {
      set("swap", memsw, memory, true);
    }
  } else if (l.MemoryMax) {
    notInUse("memory", "memory");
  }

  const std::string tasks = l.TasksMax ? std::to_string(l.TasksMax) : "max";
  if (pidsV2_ && v2) {
    set("tasks", v2->dir + "/pids.max", tasks, l.TasksMax != 0);
  } else if (const Place* p = place(Kind::Pids)) {
    set("tasks", p->dir + "/pids.max", tasks, l.TasksMax != 0);
  } else if (l.TasksMax) {
    notInUse("tasks", "pids");
  }

  const bool cpuOn = l.CpuMax > 0;
  const std::uint64_t quota =
      cpuOn ? std::max(kCpuMinQuotaUsec, static_cast<std::uint64_t>(std::llround(l.CpuMax * kCpuPeriodUsec))) : 0;
  if (cpuV2_ && v2) {
    set("cpu", v2->dir + "/cpu.max",
        (cpuOn ? std::to_string(quota) : std::string("max")) + " " + std::to_string(kCpuPeriodUsec), cpuOn);
  } else if (const Place* c = place(Kind::Cpu)) {
    if (set("cpu", c->dir + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUsec), cpuOn)) {
      set("cpu", c->dir + "/cpu.cfs_quota_us", cpuOn ? std::to_string(quota) : "-1", cpuOn);
    }
  } else if (cpuOn) {
    notInUse("cpu", "cpu");
  }
}

std::vector<std::string> BackendCgroup::Dirs() const {
  std::vector<std::string> out;
  for (const Place& p : places_) {
    if (std::find(out.begin(), out.end(), p.dir) == out.end()) out.push_back(p.dir);
  }
  return out;
}

std::vector<std::string> BackendCgroup::ProcsFiles() const {
  std::vector<std::string> out = Dirs();
  for (std::string& d : out) d += "/cgroup.procs";
  return out;
}

bool BackendCgroup::Contains(pid_t pid) const {
  if (places_.empty() || pid <= 0) return false;
  Result<std::vector<CgroupMembership>> members = ReadCgroupMemberships(pid);
  if (!members) return false;
  const Place& p = primary();
  const std::string_view controller = p.kind == Kind::Pids ? "pids" : p.kind == Kind::Memory ? "memory" : "cpu";
  for (const CgroupMembership& m : *members) {
    if (p.kind == Kind::V2 ? m.V2() : (!m.V2() && m.Has(controller))) return PathWithin(m.Path, p.rel) && !zombie(pid);
  }
  return false;
}

Result<std::vector<pid_t>> BackendCgroup::Pids() const {
  if (places_.empty()) return std::vector<pid_t>{};
  return PidsBelow(primary().dir);
}

Error BackendCgroup::KillAll(std::chrono::milliseconds limit) {
  if (places_.empty()) return {};
  const auto deadline = Clock::now() + limit;
  if (const Place* v2 = place(Kind::V2); v2 && PathExists(v2->dir + "/cgroup.kill")) {
    if (!WriteCgroupFile(v2->dir + "/cgroup.kill", "1")) {
      if (Error e = waitPopulatedZero(deadline)) {
        Result<std::vector<pid_t>> left = Pids();
        return Error::New(std::to_string(left ? left->size() : 0) + " processes left in " + v2->dir + " after " +
                          std::to_string(limit.count()) + " ms");
      }
      return {};
    }
  }
  return killRounds(deadline, limit);
}

Error BackendCgroup::waitPopulatedZero(Clock::time_point deadline) const {
  const Place* v2 = place(Kind::V2);
  if (!v2) return Error::New("no cgroup v2 directory");
  const std::string path = v2->dir + "/cgroup.events";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::New("open " + path + ": " + std::generic_category().message(errno));
  for (;;) {
    char buf[512];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno != EINTR) return Error::New("read " + path + ": " + std::generic_category().message(errno));
    if (n >= 0 && KeyedValue(std::string_view(buf, static_cast<std::size_t>(n)), "populated") == 0u) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error::New(path + " still says populated");
    // The kernel flags a change of the file as POLLPRI; the cap re-reads in
    // any case, should a notice be missed.
    pollfd p{fd.get(), POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kRoundWait).count()) + 1);
  }
}

bool BackendCgroup::freeze(bool on, Clock::time_point deadline) const {
  const Place* v2 = place(Kind::V2);
  const Place* v1 = place(Kind::Freezer);
  const auto until = std::min(deadline, Clock::now() + kRoundWait);
  if (v2 && PathExists(v2->dir + "/cgroup.freeze")) {
    if (WriteCgroupFile(v2->dir + "/cgroup.freeze", on ? "1" : "0")) return false;
    if (!on) return true;
    while (keyedIn(v2->dir + "/cgroup.events", "frozen") != 1u) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  if (v1) {
    const std::string state = v1->dir + "/freezer.state";
    if (WriteCgroupFile(state, on ? "FROZEN" : "THAWED")) return false;
    if (!on) return true;
    for (;;) {
      Result<std::string> s = ReadCgroupFile(state);
      if (s && SplitWords(*s) == std::vector<std::string>{"FROZEN"}) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return false;
}

Error BackendCgroup::killRounds(Clock::time_point deadline, std::chrono::milliseconds limit) {
  const pid_t self = ::getpid();
  auto inside = [&]() -> Result<std::vector<pid_t>> {
    Result<std::vector<pid_t>> pids = Pids();
    if (pids) std::erase(*pids, self);
    return pids;
  };
  for (;;) {
    Result<std::vector<pid_t>> pids = inside();
    if (!pids) return pids.error();
    if (pids->empty()) return {};
    if (Clock::now() >= deadline) {
      return Error::New(std::to_string(pids->size()) + " processes left in " + primary().dir + " after " +
                        std::to_string(limit.count()) + " ms");
    }
    // Frozen, nothing inside can fork or exit while the list is taken and killed.
    const bool frozen = freeze(true, deadline);
    if (frozen) {
      pids = inside();
      if (!pids) pids = std::vector<pid_t>{};
    }
    for (pid_t pid : *pids) killIfInside(pid, *this);
    freeze(false, deadline);  // also after a freeze that did not finish in time
    // A short wait for the killed to be gone before the next look.
    const auto until = std::min(deadline, Clock::now() + kRoundWait);
    auto pause = 1ms;
    for (;;) {
      Result<std::vector<pid_t>> now = inside();
      if (!now || now->empty() || Clock::now() >= until) break;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, 10ms);
    }
  }
}

Result<std::uint64_t> BackendCgroup::oomCount() const {
  std::optional<std::uint64_t> n;
  if (const Place* v2 = place(Kind::V2); memoryV2_ && v2) {
    n = keyedIn(v2->dir + "/memory.events", "oom_kill");
  } else if (const Place* m = place(Kind::Memory)) {
    n = keyedIn(m->dir + "/memory.oom_control", "oom_kill");
  } else {
    return Error::New(ErrorKind::Unavailable, "no memory cgroup in use");
  }
  if (!n) return Error::New("no oom_kill count for cgroup " + name_);
  return *n;
}

Result<std::uint64_t> BackendCgroup::OomKills() const {
  Result<std::uint64_t> n = oomCount();
  if (!n) return n;
  return *n - std::min(*n, oomBase_);
}

CgroupUsage BackendCgroup::Usage() const {
  CgroupUsage u;
  const Place* v2 = place(Kind::V2);
  if (memoryV2_ && v2) {
    u.MemoryBytes = readNumber(v2->dir + "/memory.current");
  } else if (const Place* m = place(Kind::Memory)) {
    u.MemoryBytes = readNumber(m->dir + "/memory.usage_in_bytes");
  }
  if (v2) {
    u.CpuUsec = keyedIn(v2->dir + "/cpu.stat", "usage_usec");
  } else if (const Place* c = place(Kind::Cpu)) {
    if (auto ns = readNumber(c->dir + "/cpuacct.usage")) u.CpuUsec = *ns / 1000;  // cpu and cpuacct mounted together
  }
  if (pidsV2_ && v2) {
    u.Tasks = readNumber(v2->dir + "/pids.current");
  } else if (const Place* p = place(Kind::Pids)) {
    u.Tasks = readNumber(p->dir + "/pids.current");
  } else if (!places_.empty()) {
    u.Tasks = countLines(primary().dir + (primary().kind == Kind::V2 ? "/cgroup.threads" : "/tasks"));
  }
  return u;
}

Error BackendCgroup::Remove(std::chrono::milliseconds limit) {
  if (places_.empty()) return {};
  if (PathExists(primary().dir)) {
    Result<std::vector<pid_t>> pids = Pids();
    if (!pids || !pids->empty()) {
      if (Error e = KillAll(limit)) return e;
    }
  }
  std::vector<std::string> failed;
  for (const std::string& d : Dirs()) {
    if (Error e = RemoveCgroupDir(d)) failed.push_back(e.Text());
  }
  if (!failed.empty()) {
    std::string text = failed.front();
    for (std::size_t i = 1; i < failed.size(); ++i) text += "; " + failed[i];
    return Error::New(text);
  }
  places_.clear();
  return {};
}

void BackendCgroup::Release() { places_.clear(); }

void BackendCgroup::removeEmpty() {
  // rmdir refuses a cgroup with processes in it: only empty ones go.
  for (const std::string& d : Dirs()) (void)RemoveCgroupDir(d);
  places_.clear();
}

}  // namespace velmo::zbserver::sandbox
