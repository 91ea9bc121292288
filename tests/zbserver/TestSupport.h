#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "zbserver/ChildProcess.h"

namespace velmo::zbserver::testing {

using velmo::testing::TempDir;

// Runs "/bin/sh -c script" in dir, in a process group of its own.
ChildProcess startShell(const std::string& script, const std::filesystem::path& dir);

// Kills the whole group of a child that is still owned when the scope ends
// (a test that failed half-way), and reaps it.
class KillOnExit {
 public:
  explicit KillOnExit(ChildProcess& c) : c_(c) {}
  ~KillOnExit() {
    if (c_) {
      c_.Signal(SIGKILL, true);
      c_.Wait();
    }
  }
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;

 private:
  ChildProcess& c_;
};

// Whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);

// Waits until pred holds, polling; false when bound passed first.
template <class P>
bool eventually(P pred, std::chrono::milliseconds bound = std::chrono::seconds(10));

// "127.0.0.1:<port>" with a port that was free a moment ago.
std::string freeAddr();

// Ids of this process's children (zombies included), from /proc.
std::vector<pid_t> childrenOf(pid_t parent);
// Reaps those children of this process that have terminated (by their own
// ids); for tests in which this process adopts orphans.
void reapTerminatedChildren();

// Whether a process (zombies included) with this id exists.
bool processExists(pid_t pid);
// Whether any process of the group (zombies included) exists.
bool groupExists(pid_t pgid);

template <class P>
bool eventually(P pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmo::zbserver::testing
