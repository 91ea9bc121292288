/*
 * Finds out in which cgroup directories this process can make child cgroups, and prepares the v2
 * one to pass its controllers on. Detect hands the texts of two /proc files to FromProcTexts,
 * which fills v2_ and v1_ and then has readV2Controllers read the v2 controller lists; Controller,
 * Usable and Describe work from that result. PrepareDelegation changes the tree and reads the
 * lists again, so an answer of Controller taken before it may no longer hold afterwards.
 * RemoveParents takes away the parent directories, but neither the leaf nor the enabled
 * controllers.
 */
#include "zbserver/sandbox/CgroupLayout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/Crypto.h"
#include "zbserver/FilePath.h"
#include "zbserver/sandbox/CgroupFiles.h"
#include "zbserver/sandbox/CgroupMembership.h"
#include "zbserver/sandbox/CgroupMount.h"

namespace velmo::zbserver::sandbox {
namespace {

constexpr std::array<std::string_view, 4> kV1Controllers{"memory", "pids", "cpu", "freezer"};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// "/a/b" gives "/a"; "/a" and "/" both give "/", so the result is never empty.
std::string parentOf(const std::string& cgroupPath) {
  std::size_t slash = cgroupPath.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : cgroupPath.substr(0, slash);
}

// The presence of cgroup.procs shows that the directory really is a cgroup, not just a path that
// can be written to.
bool writableDir(const CgroupMount& m, const std::string& dir) {
  return !m.ReadOnly && !dir.empty() && PathExists(dir + "/cgroup.procs") && ::access(dir.c_str(), W_OK) == 0;
}

CgroupLayout::Hierarchy hierarchy(const CgroupMount& m, const std::string& own) {
  CgroupLayout::Hierarchy h;
  h.Mount = m.MountPoint;
  h.Own = own;
  h.Dir = m.DirOf(own);
  h.Writable = writableDir(m, h.Dir);
  return h;
}

}  // namespace

CgroupLayout CgroupLayout::Detect(std::string_view dataRoot) {
  Result<std::string> mountinfo = ReadCgroupFile("/proc/self/mountinfo");
  Result<std::string> self = ReadCgroupFile("/proc/self/cgroup");
  if (!mountinfo || !self) {
    // With either text missing the layout has no hierarchy at all, but still carries the parent
    // name.
    CgroupLayout l;
    l.parent_ = ParentNameFor(dataRoot);
    return l;
  }
  return FromProcTexts(*mountinfo, *self, dataRoot);
}

// Only the two texts come from the caller. The directories they lead to are still looked up on the
// running system, for Writable and for the controller lists.
CgroupLayout CgroupLayout::FromProcTexts(std::string_view mountinfo, std::string_view selfCgroup,
                                         std::string_view dataRoot) {
  CgroupLayout l;
  l.parent_ = ParentNameFor(dataRoot);
  std::vector<CgroupMount> mounts = ParseCgroupMounts(mountinfo);
  std::vector<CgroupMembership> members = ParseCgroupMemberships(selfCgroup);

  auto v2mount = std::find_if(mounts.begin(), mounts.end(), [](const CgroupMount& m) { return m.V2; });
  auto v2member = std::find_if(members.begin(), members.end(), [](const CgroupMembership& m) { return m.V2(); });
  if (v2mount != mounts.end() && v2member != members.end()) {
    std::string own = CleanFilePath(v2member->Path);
    // Sitting in the leaf already (a successor of the gateway that prepared
    // the tree, or a restart within it): the cgroup handed over is the one above.
    if (own != "/" && own.substr(own.rfind('/') + 1) == kLeaf) {
      Hierarchy above = hierarchy(*v2mount, parentOf(own));
      // The level above counts only when it can be written to. Otherwise v2_ stays unset here and
      // the next step falls back to the leaf itself.
      if (above.Writable) l.v2_ = std::move(above);
    }
    if (!l.v2_) l.v2_ = hierarchy(*v2mount, own);
    if (l.v2_->Dir.empty()) l.v2_.reset();
  }
  for (std::string_view c : kV1Controllers) {
    // Each controller is looked up by itself, so two that are mounted together get an entry each
    // with the same directory.
    auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const CgroupMount& m) { return m.Has(c); });
    auto member = std::find_if(members.begin(), members.end(),
                               [&](const CgroupMembership& m) { return !m.V2() && m.Has(c); });
    if (mount == mounts.end() || member == members.end()) continue;
    Hierarchy h = hierarchy(*mount, CleanFilePath(member->Path));
    if (!h.Dir.empty()) l.v1_.emplace(std::string(c), std::move(h));
  }
  l.readV2Controllers();
  return l;
}

void CgroupLayout::readV2Controllers() {
  // Cleared first because PrepareDelegation calls this a second time. A list that cannot be read
  // stays empty, which counts as having no controllers.
  v2Available_.clear();
  v2Enabled_.clear();
  if (!v2_) return;
  if (Result<std::string> s = ReadCgroupFile(v2_->Dir + "/cgroup.controllers")) v2Available_ = SplitWords(*s);
  if (Result<std::string> s = ReadCgroupFile(v2_->Dir + "/cgroup.subtree_control")) v2Enabled_ = SplitWords(*s);
}

const CgroupLayout::Hierarchy* CgroupLayout::V1(std::string_view controller) const {
  auto it = v1_.find(controller);
  return it == v1_.end() ? nullptr : &it->second;
}

// Being available in v2 is not enough: child cgroups get a controller's files only once it is in
// cgroup.subtree_control. One that is available but not enabled is therefore looked for in v1,
// where the directory must be writable.
CgroupLayout::Where CgroupLayout::Controller(std::string_view controller) const {
  if (V2Usable() && contains(v2Enabled_, controller)) return Where::V2;
  if (const Hierarchy* h = V1(controller); h && h->Writable) return Where::V1;
  return Where::None;
}

// A usable v2 hierarchy is enough even without a single controller, since membership needs none.
bool CgroupLayout::Usable() const {
  if (V2Usable()) return true;
  return std::any_of(kControllers.begin(), kControllers.end(),
                     [&](std::string_view c) { return Controller(c) != Where::None; });
}

std::string CgroupLayout::Describe() const {
  if (!Usable()) return "no usable cgroup: no resource limits";
  std::vector<std::string> inV2, inV1, missing;
  for (std::string_view c : kControllers) {
    switch (Controller(c)) {
      case Where::V2: inV2.emplace_back(c); break;
      case Where::V1: inV1.emplace_back(c); break;
      case Where::None: missing.emplace_back(c); break;
    }
  }
  std::string s;
  if (!inV2.empty()) {
    s = "cgroup v2 (" + join(inV2, " ") + ")";
    if (!inV1.empty()) s += ", v1 " + join(inV1, "+");
  } else if (!inV1.empty()) {
    s = "cgroup v1 " + join(inV1, "+");
    if (V2Usable()) s += ", v2 for membership";
  } else {
    // Reached only when no controller was found in either version. As Usable() was true above, v2
    // must be the usable one.
    s = "cgroup v2 for membership only";
  }
  if (!missing.empty()) s += "; missing: " + join(missing, " ");
  return s;
}

// The name depends on nothing but the cleaned absolute path, so a later run with the same data
// root arrives at the same parent. It is "velmo-" and the first 12 hex digits of the hash, 18
// characters in all. A relative root is resolved against the working directory, so there the name
// depends on where the process was started.
std::string CgroupLayout::ParentNameFor(std::string_view dataRoot) {
  std::string path(dataRoot);
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  return "velmo-" + Sha256Hex(CleanFilePath(path)).substr(0, 12);
}

Error CgroupLayout::MoveProcessesToLeaf(const std::string& dir, std::string_view leaf,
                                        std::chrono::milliseconds limit) {
  const std::string leafProcs = dir + "/" + std::string(leaf) + "/cgroup.procs";
  if (Error e = MakeCgroupDir(dir + "/" + std::string(leaf))) return e;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One pass may not be enough: a process not yet moved can fork, and its child starts in dir
  // again. So the list is read anew until it is empty. That test comes before the deadline, so an
  // empty dir succeeds even with a limit of 0.
  for (;;) {
    Result<std::string> procs = ReadCgroupFile(dir + "/cgroup.procs");
    if (!procs) return procs.error();
    std::vector<pid_t> pids = ParsePids(*procs);
    if (pids.empty()) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New(std::to_string(pids.size()) + " processes still in " + dir + " after " +
                        std::to_string(limit.count()) + " ms");
    }
    // The kernel takes one process id per write to cgroup.procs.
    for (pid_t pid : pids) {
      int err = 0;
      Error e = WriteCgroupFile(leafProcs, std::to_string(pid), &err);
      if (e && err != ESRCH) return e;  // ESRCH: it ended meanwhile
    }
  }
}

Error CgroupLayout::EnableControllers(const std::string& dir, const std::vector<std::string>& controllers) {
  const std::string file = dir + "/cgroup.subtree_control";
  std::vector<std::string> enabled;
  if (Result<std::string> s = ReadCgroupFile(file)) enabled = SplitWords(*s);
  std::vector<std::string> failed;
  for (const std::string& c : controllers) {
    if (contains(enabled, c)) continue;
    // One write per controller, because the kernel applies a write as a whole or not at all: in a
    // joint write, one refused controller would keep the others off too.
    if (Error e = WriteCgroupFile(file, "+" + c)) failed.push_back(c + " (" + e.Text() + ")");
  }
  if (failed.empty()) return {};
  return Error::New("enable " + join(failed, ", "));
}

Error CgroupLayout::PrepareDelegation(std::chrono::milliseconds limit) {
  if (!V2Usable()) return {};
  std::vector<std::string> wanted;
  for (std::string_view c : kControllers) {
    // Only controllers that the directory has but does not yet pass on are wanted. When there are
    // none, no process is moved.
    if (contains(v2Available_, c) && !contains(v2Enabled_, c)) wanted.emplace_back(c);
  }
  if (wanted.empty()) return {};
  const std::string& dir = v2_->Dir;
  // The root cgroup alone has no cgroup.events, and alone may hold processes
  // while it passes controllers on.
  if (PathExists(dir + "/cgroup.events")) {
    // This must come before enabling: outside the root, v2 refuses to pass on controllers such as
    // memory while the cgroup itself holds processes. If the move fails, nothing is enabled.
    if (Error e = MoveProcessesToLeaf(dir, kLeaf, limit)) {
      return Error::Wrap("move the gateway into " + dir + "/" + std::string(kLeaf), e);
    }
  }
  Error enableErr = EnableControllers(dir, wanted);
  // Some controllers may have been refused, so the lists are read again and the parent is asked
  // only for those that dir now passes on.
  readV2Controllers();
  std::vector<std::string> forBackends;
  for (std::string_view c : kControllers) {
    if (contains(v2Enabled_, c)) forBackends.emplace_back(c);
  }
  const std::string parent = dir + "/" + parent_;
  Error parentErr = MakeCgroupDir(parent);
  // Each level has to pass a controller on by itself: enabling it in dir gives it to the parent,
  // and enabling it in the parent gives it to the cgroups below. An error from dir does not stop
  // this step, so whatever was enabled still gets through, and both errors are reported.
  if (!parentErr) parentErr = EnableControllers(parent, forBackends);
  if (enableErr && parentErr) return Error::New(enableErr.Text() + "; " + parentErr.Text());
  return enableErr ? enableErr : parentErr;
}

Error CgroupLayout::RemoveParents() const {
  std::vector<std::string> dirs;
  if (V2Usable()) dirs.push_back(v2_->Dir + "/" + parent_);
  for (const auto& [c, h] : v1_) {
    if (h.Writable) dirs.push_back(h.Dir + "/" + parent_);
  }
  // Controllers mounted together in v1 add the same directory several times; without this it would
  // be tried again for each.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::vector<std::string> failed;
  for (const std::string& d : dirs) {
    // EBUSY and ENOTEMPTY mean that the parent is still in use, for instance by a backend left to
    // a successor. It is then left in place and not reported.
    if (::rmdir(d.c_str()) == 0 || errno == ENOENT || errno == EBUSY || errno == ENOTEMPTY) continue;
    failed.push_back(d + ": " + std::generic_category().message(errno));
  }
  if (failed.empty()) return {};
  return Error::New("rmdir " + join(failed, ", "));
}

}  // namespace velmo::zbserver::sandbox
