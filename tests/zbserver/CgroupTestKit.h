#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace velmo::zbserver::testing {

// A child of the test that joins cgroups as the backend's box does: it writes
// "0" into each of the procs files, then runs its body. The body runs in a
// forked copy of a threaded process, so it may only make system calls (no
// allocation, no locks); it gets the write end of a pipe whose read end the
// test reads from. A join that fails ends the child with status 90.
class JoinedChild {
 public:
  using Body = std::function<int(int out)>;
  JoinedChild(const std::vector<std::string>& procsFiles, Body body);
  // /bin/sh -c script with the pipe as descriptor 3 ("echo ready >&3").
  JoinedChild(const std::vector<std::string>& procsFiles, const char* script);
  // Kills and reaps a child the test has not waited for.
  ~JoinedChild();
  JoinedChild(const JoinedChild&) = delete;
  JoinedChild& operator=(const JoinedChild&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // The next line the child writes (without its line feed); empty when none
  // comes within the bound or the child closed the pipe first.
  std::string ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits for the child to end and reaps it; the wait status.
  int Wait();

 private:
  pid_t pid_ = 0;
  UniqueFd out_;
  std::string buffered_;
};

}  // namespace velmo::zbserver::testing
