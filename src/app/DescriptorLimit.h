#pragma once

#include <sys/resource.h>

#include <string>

namespace velmo {

// The limit on open files, raised at start-up from the soft limit a service
// manager gives by default (1024) to the hard one: every user costs the
// gateway descriptors (client and upstream connections, the backend's log,
// its watchdog's pipe, process descriptors for the reaper), and a gateway at
// the soft limit serves a few dozen users before its starts and accepts fail.
// Children inherit the raised limit; they start with standard input, output
// and error only, so a program of theirs that cannot take high descriptor
// numbers meets none unless it opens that many itself.
class DescriptorLimit {
 public:
  rlim_t before = 0;
  rlim_t after = 0;  // the soft limit now
  int err = 0;       // why it could not be raised (errno); 0 when it was, or had no need

  // Raises the soft limit to the hard one (to the system's own ceiling,
  // fs.nr_open, when the hard limit is unlimited).
  static DescriptorLimit Raise();
  // The start-up line: "文件描述符上限: 1024 → 524288", "文件描述符上限: 524288"
  // when nothing changed, with the reason when it could not be raised.
  [[nodiscard]] std::string Line() const;
};

}  // namespace velmo
