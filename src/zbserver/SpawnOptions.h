#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zbserver/ProcAttr.h"

namespace velmo::zbserver {

// What to start and how. The child gets descriptors 0, 1 and 2, and passFds
// when given: every other descriptor of this process is closed in it, whatever
// its close-on-exec flag.
struct SpawnOptions {
  std::string program;            // a path, or a bare name searched on PATH
  std::vector<std::string> args;  // arguments after the program name
  // The child's whole environment ("NAME=value" entries); none: this process's environment.
  std::optional<std::vector<std::string>> env;
  int stdinFd = -1;   // -1: the null device
  int stdoutFd = -1;  // -1: the null device
  int stderrFd = -1;  // -1: the null device
  // Descriptors the child gets as 3, 4, … in this order (a successor process's
  // listening socket and its line to this one).
  std::vector<int> passFds;
  ProcAttr attr;
};

}  // namespace velmo::zbserver
