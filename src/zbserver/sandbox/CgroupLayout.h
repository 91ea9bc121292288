#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace velmo::zbserver::sandbox {

// Where this gateway's cgroups are and what they can do, found once at
// start-up from /proc/self/mountinfo and /proc/self/cgroup: the cgroup v2
// mount and the gateway's own cgroup there (whether cgroups can be made below
// it, which controllers it could hand to children and which it does), and the
// v1 hierarchies of memory, pids, cpu and freezer with the gateway's cgroup in
// each. Every backend cgroup (BackendCgroup) goes below the gateway's own
// cgroup, inside a parent named after the data root ("velmo-<hash>"), so that
// two gateways on one host never share one.
//
// A limit goes to v2 when the gateway's v2 cgroup enables that controller for
// its children, else to its v1 hierarchy when there is a writable one. v2 is
// used whenever it is writable, also without controllers: for membership
// (Contains) and for cgroup.kill.
//
// Detect and PrepareDelegation touch files and block: call them at start-up,
// off the I/O threads. Afterwards the layout does not change and may be read
// from any thread.
class CgroupLayout {
 public:
  // One hierarchy as this gateway sees it.
  struct Hierarchy {
    std::string Mount;  // mount point
    // The gateway's cgroup, as /proc/<pid>/cgroup shows paths. For a
    // delegated v2 tree whose controllers are on, the gateway's processes sit
    // in Own + "/gateway" (kLeaf) and Own is the cgroup handed to it.
    std::string Own;
    std::string Dir;        // the directory of Own
    bool Writable = false;  // cgroups can be made below Dir
  };
  enum class Where { None, V2, V1 };

  // The controllers that limit a backend.
  static constexpr std::array<std::string_view, 3> kControllers{"memory", "pids", "cpu"};
  // The leaf that the gateway's own processes move into in a delegated v2
  // tree, since a v2 cgroup that passes controllers on may hold no processes.
  static constexpr std::string_view kLeaf = "gateway";

  CgroupLayout() = default;  // nothing usable

  // This process's layout. dataRoot names the parent of the backends' cgroups.
  static CgroupLayout Detect(std::string_view dataRoot);
  // The same from given texts of /proc/self/mountinfo and /proc/self/cgroup;
  // the directories they name are still examined.
  static CgroupLayout FromProcTexts(std::string_view mountinfo, std::string_view selfCgroup,
                                    std::string_view dataRoot);

  // Turns the controllers of a delegated v2 tree on for the backends, once at
  // start-up, when memory, pids or cpu are available in the gateway's own v2
  // cgroup but not yet enabled for its children: moves every process of that
  // cgroup into its leaf "gateway" (not needed in the root cgroup), writes
  // "+memory +pids +cpu" (those available) into its cgroup.subtree_control
  // and does the same for the backends' parent. Nothing to do is no error.
  // On an error the layout tells what took effect anyway (Controller, Describe).
  Error PrepareDelegation(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // The v2 hierarchy; empty when cgroup2 is not mounted or the gateway has no path in it.
  [[nodiscard]] const std::optional<Hierarchy>& V2() const { return v2_; }
  // The v1 hierarchy of "memory", "pids", "cpu" or "freezer"; null when it is not mounted.
  [[nodiscard]] const Hierarchy* V1(std::string_view controller) const;
  // The v2 controllers the gateway's cgroup has (cgroup.controllers) and those
  // it enables for its children (cgroup.subtree_control).
  [[nodiscard]] const std::vector<std::string>& V2Available() const { return v2Available_; }
  [[nodiscard]] const std::vector<std::string>& V2Enabled() const { return v2Enabled_; }
  [[nodiscard]] bool V2Usable() const { return v2_ && v2_->Writable; }

  // Where the limit of a controller of kControllers is applied.
  [[nodiscard]] Where Controller(std::string_view controller) const;
  // Whether backend cgroups can be made at all (some hierarchy is writable).
  [[nodiscard]] bool Usable() const;
  // "velmo-" and 12 hex digits of the data root's absolute path.
  [[nodiscard]] const std::string& ParentName() const { return parent_; }
  // What is in force, for the start-up line: "cgroup v2 (memory pids cpu)",
  // "cgroup v1 memory+pids+cpu, v2 for membership", "cgroup v2 (pids), v1
  // memory; missing: cpu", "no usable cgroup: no resource limits".
  [[nodiscard]] std::string Describe() const;

  // The parent name for a data root: a relative path is taken from the
  // working directory; the path is cleaned lexically first.
  static std::string ParentNameFor(std::string_view dataRoot);
  // Moves every process of the v2 cgroup dir into dir/leaf (made when
  // missing), round after round until dir has none left; processes that end
  // meanwhile do not matter. Fails when one cannot be moved, or when new ones
  // keep appearing beyond the limit.
  static Error MoveProcessesToLeaf(const std::string& dir, std::string_view leaf, std::chrono::milliseconds limit);
  // Writes "+<controller>" into dir/cgroup.subtree_control for each given
  // controller not enabled there yet, one at a time; the error names those that failed.
  static Error EnableControllers(const std::string& dir, const std::vector<std::string>& controllers);

  // Removes the backends' parent in every hierarchy where it is empty (at
  // shutdown, after every backend cgroup was removed). One still holding
  // backend cgroups, or already gone, is left alone without an error.
  Error RemoveParents() const;

 private:
  void readV2Controllers();

  std::optional<Hierarchy> v2_;
  std::map<std::string, Hierarchy, std::less<>> v1_;  // by controller
  std::vector<std::string> v2Available_;
  std::vector<std::string> v2Enabled_;
  std::string parent_;
};

}  // namespace velmo::zbserver::sandbox
