#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Counter.h"
#include "base/Result.h"
#include "base/UniqueFd.h"
#include "zbserver/sandbox/Confinement.h"
#include "zbserver/sandbox/KernelSupport.h"
#include "zbserver/sandbox/SandboxSettings.h"

namespace velmo::zbserver::sandbox {

// How this gateway boxes its backends: the operator's settings joined with what
// the kernel offers, fixed at start-up. It makes each backend's Confinement;
// the rules every backend shares (the ports none may connect to) are built
// once here.
class Sandbox {
 public:
  // The sandbox of these settings on this kernel. Error: in require mode, a
  // protection the kernel lacks (the text names them).
  static Result<std::shared_ptr<const Sandbox>> Make(SandboxSettings settings, KernelSupport kernel);

  // What one backend is boxed for.
  struct Request {
    std::string name;                   // its cgroup's name, unique among this gateway's backends
    int port = 0;                       // the only port it may listen on
    std::string program;                // the backend program, an absolute path
    std::vector<std::string> ownDirs;   // read and written by it alone: data, home, temporary files
  };
  // A new box: its cgroup is made (limits written) and its rules are set.
  // Blocks on file I/O: off the I/O threads.
  Result<std::unique_ptr<Confinement>> Confine(const Request& r) const;
  // The box of a backend started before (a gateway run before this one): its
  // cgroup when it still exists, to tell its processes and end them.
  [[nodiscard]] std::unique_ptr<Confinement> Reopen(const std::string& name) const;

  // Whether the box program is there to run (looked at afresh: it may vanish).
  [[nodiscard]] bool ProgramFound() const;
  // Removes this gateway's cgroup parents where they are empty (at shutdown,
  // once every backend is stopped). Blocks on file I/O.
  void RemoveParents() const;

  // The protections in force, and those missing, for the start-up line.
  [[nodiscard]] const std::vector<std::string>& InForce() const { return inForce_; }
  [[nodiscard]] const std::vector<std::string>& Missing() const { return missing_; }
  [[nodiscard]] const SandboxSettings& Settings() const { return s_; }
  // Backends their memory limit has killed so far.
  [[nodiscard]] std::uint64_t OomKills() const { return oomKills_.Value(); }
  void CountOomKill() const { oomKills_.Add(); }

  Sandbox(SandboxSettings s, KernelSupport k);

 private:
  SandboxSettings s_;
  KernelSupport k_;
  int namespaces_ = 0;
  UniqueFd connectRules_;
  std::vector<std::string> inForce_;
  std::vector<std::string> missing_;
  // Never readable by a backend: the gateway's secrets, its sockets, its data
  // root, and for a gateway run as root the system files only their owner may
  // read (it boxes its backends as root without capabilities, who would still own them).
  std::vector<std::string> hidden_;
  std::vector<std::string> systemReads_;  // the system trees and VELMO_SANDBOX_READ, around hidden_
  mutable Counter oomKills_;
};

}  // namespace velmo::zbserver::sandbox
