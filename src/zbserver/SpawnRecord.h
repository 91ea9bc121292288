#pragma once

#include <sys/types.h>

#include <string>

namespace velmo::zbserver {

// What a gateway notes of each backend it spawned: the process id and its
// start time, in "zb.pid" beside (not inside) the backend's data directory,
// where a boxed backend cannot write. A gateway run later asks it whether the
// process listening on a user's port is a backend of ours before it sends
// that process anything.
class SpawnRecord {
 public:
  explicit SpawnRecord(const std::string& dataDir);

  // Notes pid as the backend just spawned (written whole or not at all).
  void Write(pid_t pid) const;
  // Whether the process is the recorded one (the same id with the same start
  // time, so a later process that got the id does not count) or one it started.
  [[nodiscard]] bool Names(pid_t process) const;
  // Forgets the record (the backend was stopped).
  void Remove() const;

  [[nodiscard]] const std::string& Path() const { return path_; }

  // The start time of a process (clock ticks since boot, field 22 of its stat
  // line); 0 when it cannot be read.
  static unsigned long long StartTimeOf(pid_t pid);
  // The parent of a process; 0 when it cannot be read.
  static pid_t ParentOf(pid_t pid);

 private:
  std::string path_;
};

}  // namespace velmo::zbserver
