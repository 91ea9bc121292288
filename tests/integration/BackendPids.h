#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

namespace velmo::testing {

// One backend's process ids. A boxed backend's status names the box (the
// gateway's own child), which runs the backend program as its one child in a
// pid namespace of its own, where the program sees itself as a small number
// (2); unboxed, all three are the same pid.
struct BackendPids {
  int status = 0;  // the gateway's child: the box, or the program itself
  int host = 0;    // the program, in this test's pid namespace; 0 when not found
  long own = 0;    // the program's own id, which the stand-in's echo reports as "pid"
};

// Whether pid runs the box program.
bool IsBox(int pid);

// The backend whose status reports statusPid.
BackendPids BackendOfStatus(int statusPid);

// The backend that gave a stand-in's echo answer: the running program (not a
// box) serving the answer's "dataDir" whose own id is the answer's "pid".
// Zeros when there is none.
BackendPids BackendOfEcho(const boost::json::object& echo);

// Whether a command line ends with `tail` (a boxed backend's box ends with the
// program's own command line, after its options).
bool EndsWith(const std::vector<std::string>& cmdline, const std::vector<std::string>& tail);

// The command line of a zb backend: the program, then "server -addr A -data D".
std::vector<std::string> ZbCommandLine(const std::string& program, const std::string& addr,
                                       const std::string& dataDir);

// The parent of a process; 0 when it is gone.
int ParentOf(int pid);

}  // namespace velmo::testing
