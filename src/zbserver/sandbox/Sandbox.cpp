/*
 * Turns the operator's settings and the kernel's abilities into the box of each backend. The
 * constructor does the shared work once: it collects the hidden paths, derives the readable trees
 * around them, builds the port rules and sorts protections into those in force and those missing.
 * Make then refuses the result in require mode if something is missing. Confine and Reopen are
 * const and combine this fixed state with one backend's name, port, program and directories, or
 * with its existing cgroup. Paths in hidden_ must be complete before systemReads_ is computed from
 * them.
 */
#include "zbserver/sandbox/Sandbox.h"

#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zbserver/FilePath.h"
#include "zbserver/sandbox/LandlockAbi.h"
#include "zbserver/sandbox/ReadableTrees.h"

namespace velmo::zbserver::sandbox {
namespace {

// What every backend may read: the system, its shell and libraries, the
// name service's files, and the few devices programs expect.
const std::vector<std::string> kSystemTrees = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt",
    "/run/systemd/resolve", "/sys/devices/system/cpu", "/dev/random", "/dev/urandom"};
// Kept apart from the trees above because programs open these for writing too; Confine puts them
// in writePaths.
const std::vector<std::string> kWritableDevices = {"/dev/null", "/dev/zero", "/dev/full"};
// Never readable, whoever the gateway runs as.
const std::vector<std::string> kSystemSecrets = {"/etc/shadow",   "/etc/gshadow", "/etc/shadow-", "/etc/gshadow-",
                                                 "/etc/ssl/private", "/etc/sudoers", "/etc/sudoers.d",
                                                 "/etc/velmo-serve"};

// The Landlock layer every backend shares: connecting to any TCP port but the denied ones.
UniqueFd connectRules(int abi, const std::vector<std::pair<int, int>>& deny) {
  // TCP rules exist only from Landlock ABI 4 on. An empty result can therefore mean "nothing to
  // deny" as well as a failure, and the constructor tells the two apart.
  if (abi < 4 || deny.empty()) return {};
  landlock::RulesetAttr attr;
  attr.handledAccessNet = landlock::kNetConnectTcp;
  UniqueFd rs(landlock::CreateRuleset(&attr, sizeof attr, 0));
  if (!rs) return {};
  // Landlock knows only allow rules: once connecting is a handled access, a port without a rule is
  // refused. Denying {22, 22} thus means adding a rule for each port from 1 to 65535 except 22;
  // both ends of a range are included.
  for (int port = 1; port <= 65535; ++port) {
    bool denied = false;
    for (auto [lo, hi] : deny) denied = denied || (port >= lo && port <= hi);
    if (denied) continue;
    landlock::NetPortAttr rule{landlock::kNetConnectTcp, static_cast<std::uint64_t>(port)};
    // One failed rule drops the whole set, since a partial one would also block ports that should
    // stay open.
    if (landlock::AddRule(rs.get(), landlock::kRuleNetPort, &rule) < 0) return {};
  }
  return rs;
}

// Everything below the trees that others may not read (a file) or enter (a directory).
std::vector<std::string> ownerOnly(const std::vector<std::string>& trees) {
  // nftw takes a plain function pointer and no user data, so the captureless lambda reaches the
  // result through this variable. Being thread_local, it keeps walks on different threads apart.
  static thread_local std::vector<std::string>* found = nullptr;
  std::vector<std::string> out;
  found = &out;
  for (const auto& t : trees) {
    ::nftw(
        t.c_str(),
        [](const char* path, const struct stat* st, int type, FTW*) {
          // Directories are judged by the execute bit for others, files by the read bit: a
          // directory of mode 0750 is listed, a file of mode 0644 is not. Symbolic links are
          // neither followed nor listed, because of FTW_PHYS, and returning 0 keeps the walk
          // going.
          const bool dir = type == FTW_D || type == FTW_DNR;
          if ((type == FTW_F || dir) && (st->st_mode & (dir ? S_IXOTH : S_IROTH)) == 0) found->emplace_back(path);
          return 0;
        },
        32, FTW_PHYS | FTW_MOUNT);
  }
  found = nullptr;
  return out;
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// Limits that are off are left out, so the text is empty when all three are 0. The defaults read
// "内存 2G、任务 512、CPU 1 核".
std::string limitText(const ResourceLimits& l) {
  std::vector<std::string> parts;
  if (l.MemoryMax > 0) parts.push_back("内存 " + FormatByteSize(l.MemoryMax));
  if (l.TasksMax > 0) parts.push_back(fmt::format("任务 {}", l.TasksMax));
  if (l.CpuMax > 0) parts.push_back(fmt::format("CPU {} 核", l.CpuMax));
  return joined(parts, "、");
}

}  // namespace

Sandbox::Sandbox(SandboxSettings s, KernelSupport k) : s_(std::move(s)), k_(std::move(k)) {
  // With boxing off nothing is probed or listed, so InForce and Missing both stay empty.
  if (s_.mode == SandboxMode::Off) return;
  if (k_.landlockAbi >= 1) {
    // What every backend may read, found once: the system trees around the
    // gateway's secrets (and, for a gateway run as root, around the files
    // only their owner may read).
    hidden_ = kSystemSecrets;
    hidden_.insert(hidden_.end(), s_.hidden.begin(), s_.hidden.end());
    if (::geteuid() == 0) {
      for (auto& p : ownerOnly({"/etc", "/opt"})) hidden_.push_back(std::move(p));
    }
    hidden_.insert(hidden_.end(), s_.sockets.begin(), s_.sockets.end());
    // Hiding the whole data root keeps backends out of each other's data; what one backend owns is
    // granted back by Confine through ownDirs.
    if (!s_.dataRoot.empty()) hidden_.push_back(s_.dataRoot);
    std::vector<std::string> roots = kSystemTrees;
    roots.insert(roots.end(), s_.read.begin(), s_.read.end());
    systemReads_ = ReadableTrees(roots, hidden_);
  }
  const int abi = k_.landlockAbi;
  if (abi >= 1) {
    inForce_.push_back(fmt::format("Landlock ABI {} 文件规则", abi));
  } else {
    missing_.emplace_back("Landlock(文件隔离)");
  }
  if (abi >= 4) {
    inForce_.emplace_back("端口规则(只监听自己的端口)");
    connectRules_ = connectRules(abi, s_.denyConnect);
    // At this ABI an empty descriptor despite ports to deny can only mean that the rules failed,
    // which is enough to stop a gateway in require mode.
    if (!s_.denyConnect.empty() && !connectRules_) missing_.emplace_back("连接规则(无法建立)");
  } else {
    missing_.emplace_back("Landlock 端口规则(内核 ABI < 4)");
  }
  if (abi >= 6) {
    inForce_.emplace_back("信号隔离");
  } else {
    missing_.emplace_back("Landlock 信号隔离(内核 ABI < 6)");
  }
  if (abi >= 9) {
    inForce_.emplace_back("Unix 套接字规则");
  } else if (!s_.sockets.empty() && !k_.namespaces) {
    // Reported only when neither way of shielding the sockets is there: with namespaces, Confine
    // masks them instead.
    missing_.emplace_back("网关的 Unix 套接字对后端不可见(内核 ABI < 9 且无命名空间)");
  }
  if (k_.namespaces) {
    // CLONE_NEWUSER is added only where the kernel check chose a user namespace; the other three
    // flags are used either way.
    namespaces_ = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | (k_.userNamespace ? CLONE_NEWUSER : 0);
    inForce_.emplace_back(k_.userNamespace ? "pid/mount/user 命名空间" : "pid/mount 命名空间");
  } else {
    missing_.push_back("pid/mount 命名空间(" + k_.namespaceError + ")");
  }
  if (k_.cgroups.Usable()) {
    inForce_.push_back(k_.cgroups.Describe());
    const std::pair<const char*, bool> limits[] = {
        {"memory", s_.limits.MemoryMax > 0}, {"pids", s_.limits.TasksMax > 0}, {"cpu", s_.limits.CpuMax > 0}};
    // A controller is missed only if its limit is wanted: with CpuMax at 0, a kernel without the
    // cpu controller still satisfies require mode.
    for (auto [controller, wanted] : limits) {
      if (wanted && k_.cgroups.Controller(controller) == CgroupLayout::Where::None)
        missing_.push_back(std::string("上限 ") + controller + "(无此控制器)");
    }
    if (std::string l = limitText(s_.limits); !l.empty()) inForce_.push_back("上限 " + l);
  } else {
    missing_.emplace_back("cgroup(资源上限与整体终止)");
  }
}

Result<std::shared_ptr<const Sandbox>> Sandbox::Make(SandboxSettings settings, KernelSupport kernel) {
  // make_shared constructs the object itself, which is why the constructor is public; the check
  // below lives here because a constructor cannot return an error.
  auto sb = std::make_shared<Sandbox>(std::move(settings), std::move(kernel));
  if (sb->s_.mode == SandboxMode::Require && !sb->missing_.empty())
    return Error::New("VELMO_SANDBOX=require: 缺少 " + joined(sb->missing_, "、"));
  return std::shared_ptr<const Sandbox>(std::move(sb));
}

Result<std::unique_ptr<Confinement>> Sandbox::Confine(const Request& r) const {
  std::optional<BackendCgroup> cg;
  if (k_.cgroups.Usable()) {
    Result<BackendCgroup> made = BackendCgroup::Create(k_.cgroups, r.name, s_.limits);
    // Only a name conflict is retried, and only once. The outcome of Remove is ignored because the
    // second Create reports whatever still stands in the way.
    if (!made && made.error().Kind() == ErrorKind::Conflict) {
      // Processes of an earlier backend on this port that nobody could take
      // over (it did not answer): they go, and the new backend gets the box.
      if (Result<BackendCgroup> old = BackendCgroup::Open(k_.cgroups, r.name)) (void)old->Remove();
      made = BackendCgroup::Create(k_.cgroups, r.name, s_.limits);
    }
    if (!made) return Error::Wrap("cgroup " + r.name, made.error());
    cg = std::move(*made);
  }
  BoxArgs a;
  if (cg) a.cgroupProcs = cg->ProcsFiles();
  const int abi = k_.landlockAbi;
  if (k_.namespaces) {
    a.mountProc = true;
    // Masks need a mount namespace of the backend's own, as does the fresh /proc that shows only
    // its pid namespace.
    a.masks = s_.sockets;
  }
  if (abi >= 1) {
    a.landlockAbi = abi;
    a.readPaths = systemReads_;
    // The program's directory is readable too, for files lying beside it: "/opt/zb/bin/zb" adds
    // "/opt/zb/bin", less what is hidden. A program directly under "/" adds no directory, or the
    // whole file system would be opened.
    if (auto slash = r.program.rfind('/'); slash != std::string::npos && slash > 0) {
      for (auto& p : ReadableTrees({r.program.substr(0, slash)}, hidden_)) a.readPaths.push_back(std::move(p));
    }
    // The program itself is no secret, wherever it lies: the operator named it.
    a.readPaths.push_back(r.program);
    if (k_.namespaces) a.readPaths.emplace_back("/proc");  // its own namespace's
    a.writePaths = kWritableDevices;
    a.writePaths.insert(a.writePaths.end(), r.ownDirs.begin(), r.ownDirs.end());
    a.writePaths.insert(a.writePaths.end(), s_.write.begin(), s_.write.end());
    if (abi >= 4) a.bindPort = r.port;
    a.scoped = abi >= 6;
  }
  // Root has capabilities to drop; so has the root of a user namespace of its own.
  a.dropCaps = ::geteuid() == 0 || k_.namespaces;
  return std::make_unique<Confinement>(s_.boxPath, std::move(a), namespaces_, connectRules_.get(), std::move(cg));
}

bool Sandbox::ProgramFound() const { return ::access(s_.boxPath.c_str(), X_OK) == 0; }

void Sandbox::RemoveParents() const {
  if (k_.cgroups.Usable()) (void)k_.cgroups.RemoveParents();
}

// Gives nullptr when cgroups are unusable or this one cannot be opened, so callers must check. The
// box arguments are empty and the rules descriptor is -1 because the backend already runs and
// nothing is left to set up.
std::unique_ptr<Confinement> Sandbox::Reopen(const std::string& name) const {
  if (!k_.cgroups.Usable()) return nullptr;
  Result<BackendCgroup> cg = BackendCgroup::Open(k_.cgroups, name);
  if (!cg) return nullptr;
  return std::make_unique<Confinement>(s_.boxPath, BoxArgs{}, namespaces_, -1, std::move(*cg));
}

}  // namespace velmo::zbserver::sandbox
