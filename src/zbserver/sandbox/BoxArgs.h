#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::zbserver::sandbox {

// What the box program (velmo-box) is to do before it runs a backend: the
// gateway writes it as the box's command line, the box reads it back. The box
// runs as the first process of a pid and mount namespace of its own (the
// gateway's clone made them); everything here is applied to the box itself,
// so that the backend and all it starts inherit it.
struct BoxArgs {
  std::vector<std::string> cgroupProcs;  // cgroup.procs files the box joins first
  bool mountProc = false;                 // a fresh /proc of the box's own pid namespace
  std::vector<std::string> masks;         // files covered in the box's mount namespace (the gateway's sockets)
  int landlockAbi = 0;                    // 0: no Landlock rules
  std::vector<std::string> readPaths;     // read, list and execute beneath
  std::vector<std::string> writePaths;    // every file system right beneath
  int bindPort = -1;                      // with Landlock ABI 4: the only TCP port it may bind; -1: not limited
  int rulesetFd = -1;                     // an inherited Landlock ruleset, applied as a further layer
  bool scoped = false;                    // with ABI 6: no signals, no abstract sockets outside the box
  bool dropCaps = false;                  // no capabilities, and none to be regained by exec
  std::vector<std::string> command;       // the program (an absolute path) and its arguments

  // The command line after the box program's own name.
  [[nodiscard]] std::vector<std::string> ToArgs() const;
  // Reads what ToArgs wrote; the error text names the first bad argument.
  static std::optional<BoxArgs> Parse(const std::vector<std::string>& args, std::string* err);

  bool operator==(const BoxArgs&) const = default;
};

}  // namespace velmo::zbserver::sandbox
