#include "BoxSetup.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zbserver/sandbox/LandlockAbi.h"

namespace velmo::box {
namespace {

namespace ll = zbserver::sandbox::landlock;

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes the whole text into an existing file; false with errno set otherwise.
bool writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  errno = err;
  return n == static_cast<ssize_t>(text.size());
}

std::string joinCgroups(zbserver::sandbox::BoxArgs& a) {
  // "0" is the writer itself: the box, and with it all it starts.
  for (const auto& procs : a.cgroupProcs) {
    if (!writeFile(procs, "0")) return failed("join " + procs);
  }
  return {};
}

std::string mountProc(zbserver::sandbox::BoxArgs& a) {
  if (!a.mountProc) return {};
  // Private first, so that nothing mounted here shows outside the box.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return failed("make / private");
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
    // The kernel refuses a new /proc where parts of the old one are covered
    // (a service manager's protections). The old one shows every process of
    // the machine: the backend then gets no /proc at all.
    std::fprintf(stderr, "velmo-box: no /proc of its own (%s): the backend gets none\n", std::strerror(errno));
    std::erase(a.readPaths, std::string("/proc"));
  }
  return {};
}

// The gateway's own sockets disappear from the box's view: the null device
// lies over each, so a connect finds no socket there (for kernels whose
// Landlock cannot refuse the connect itself).
std::string maskFiles(zbserver::sandbox::BoxArgs& a) {
  for (const auto& p : a.masks) {
    if (::mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr) < 0 && errno != ENOENT) return failed("mask " + p);
  }
  return {};
}

// Adds a path rule; a path that does not exist is left out (a host without /lib32).
std::string addPath(int rs, const std::string& path, std::uint64_t dirRights, std::uint64_t fileRights) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? std::string() : failed("open " + path);
  struct stat st {};
  if (::fstat(fd, &st) < 0) {
    ::close(fd);
    return failed("stat " + path);
  }
  ll::PathBeneathAttr rule{S_ISDIR(st.st_mode) ? dirRights : (dirRights & fileRights), fd};
  int rc = rule.allowedAccess == 0 ? 0 : ll::AddRule(rs, ll::kRulePathBeneath, &rule);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc < 0 ? failed("landlock rule " + path) : std::string();
}

std::string landlock(zbserver::sandbox::BoxArgs& a) {
  if (a.landlockAbi <= 0 && a.rulesetFd < 0) return {};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return failed("no_new_privs");
  if (a.landlockAbi > 0) {
    const int abi = a.landlockAbi;
    ll::RulesetAttr attr;
    attr.handledAccessFs = ll::FsRights(abi);
    if (abi >= 4 && a.bindPort >= 0) attr.handledAccessNet = ll::kNetBindTcp;
    if (abi >= 6 && a.scoped) attr.scoped = ll::kScopeSignal | ll::kScopeAbstractUnixSocket;
    int rs = ll::CreateRuleset(&attr, sizeof attr, 0);
    if (rs < 0) return failed("landlock ruleset");
    std::string err;
    for (const auto& p : a.readPaths) {
      if (err.empty()) err = addPath(rs, p, ll::kFsReadTree, ll::FileRights(abi));
    }
    for (const auto& p : a.writePaths) {
      if (err.empty()) err = addPath(rs, p, ll::FsRights(abi), ll::FileRights(abi));
    }
    if (err.empty() && attr.handledAccessNet != 0 && a.bindPort > 0) {
      ll::NetPortAttr port{ll::kNetBindTcp, static_cast<std::uint64_t>(a.bindPort)};
      if (ll::AddRule(rs, ll::kRuleNetPort, &port) < 0) err = failed("landlock bind port");
    }
    if (err.empty() && ll::RestrictSelf(rs) < 0) err = failed("landlock restrict");
    ::close(rs);
    if (!err.empty()) return err;
  }
  if (a.rulesetFd >= 0) {
    if (ll::RestrictSelf(a.rulesetFd) < 0) return failed("landlock restrict (inherited layer)");
    ::close(a.rulesetFd);
  }
  return {};
}

std::string dropCaps(zbserver::sandbox::BoxArgs& a) {
  if (!a.dropCaps) return {};
  // The bounding set first (dropping from it needs a capability), so that no
  // exec, not even of a program owned by root, gives any back.
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0 && errno != EINVAL) return failed("drop bounding capability");
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)
    return failed("clear ambient capabilities");
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capset, &hdr, data) < 0) return failed("capset");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return failed("no_new_privs");
  return {};
}

}  // namespace

std::string Setup(const zbserver::sandbox::BoxArgs& given) {
  zbserver::sandbox::BoxArgs args = given;
  for (auto step : {joinCgroups, mountProc, maskFiles, landlock, dropCaps}) {
    if (std::string err = step(args); !err.empty()) return err;
  }
  return {};
}

}  // namespace velmo::box
