/*
 * Records a process as its pid and kernel start time, and later tells whether a given process is
 * that one or descends from it. Write saves the pair; Names reads it back and compares the start
 * time with /proc, so a pid since reused by another process doesn't match. Failures are silent: no
 * new record, or the answer no.
 */
#include "zbserver/SpawnRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/UniqueFd.h"
#include "zbserver/FilePath.h"

namespace velmo::zbserver {
namespace {

// A process's stat line, or nothing when it is gone.
std::optional<std::string> statLine(pid_t pid) {
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The fields after the command (which may hold blanks and parentheses of its
// own, so it ends at the last ")"): the first is field 3, the state.
std::string_view afterCommand(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  return std::string_view(stat).substr(close + 1);
}

// Field n (3 or more) of a stat line, as a number; 0 when absent.
unsigned long long field(const std::string& stat, int n) {
  std::string_view rest = afterCommand(stat);
  std::size_t i = 0;
  // The text begins at field 3, so n - 3 fields are skipped: for n = 4 the loop runs once, passing
  // the state, and the parent's pid is read.
  for (int f = 2; f < n - 1 && i < rest.size(); ++f) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    while (i < rest.size() && rest[i] != ' ') ++i;
  }
  while (i < rest.size() && rest[i] == ' ') ++i;
  unsigned long long v = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) v = v * 10 + static_cast<unsigned>(rest[i] - '0');
  return v;
}

}  // namespace

SpawnRecord::SpawnRecord(const std::string& dataDir) : path_(JoinFilePath({dataDir, "..", "zb.pid"})) {}

unsigned long long SpawnRecord::StartTimeOf(pid_t pid) {
  auto stat = statLine(pid);
  return stat ? field(*stat, 22) : 0;
}

pid_t SpawnRecord::ParentOf(pid_t pid) {
  auto stat = statLine(pid);
  return stat ? static_cast<pid_t>(field(*stat, 4)) : 0;
}

void SpawnRecord::Write(pid_t pid) const {
  std::string tmp = path_ + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string text = fmt::format("{} {}\n", pid, StartTimeOf(pid));
  if (::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    // The rename swaps the record in one step, so Names sees the old pair or the new one; a short
    // write leaves the old record standing.
    fd.reset();
    ::rename(tmp.c_str(), path_.c_str());
  }
}

bool SpawnRecord::Names(pid_t process) const {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[128];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  long long pid = 0;
  unsigned long long start = 0;
  // A start time of 0 is refused because StartTimeOf also gives 0 for a process that is gone, and
  // the two would match.
  if (std::sscanf(buf, "%lld %llu", &pid, &start) != 2 || pid <= 0 || start == 0) return false;
  if (StartTimeOf(static_cast<pid_t>(pid)) != start) return false;
  pid_t p = process;
  // Climbs from the process through its parents; a parent of 0, as ParentOf gives for a vanished
  // process, ends the climb.
  for (int depth = 0; p > 1 && depth < 64; ++depth, p = ParentOf(p)) {
    if (p == pid) return true;
  }
  return false;
}

void SpawnRecord::Remove() const { ::unlink(path_.c_str()); }

}  // namespace velmo::zbserver
