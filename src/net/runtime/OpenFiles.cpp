/*
 * Counts the entries of /proc/self/fd and reads the soft descriptor limit; a value that cannot be
 * read stays zero.
 */
#include "net/runtime/OpenFiles.h"

#include <dirent.h>
#include <sys/resource.h>

namespace velmo::net {

OpenFiles OpenFiles::Now() {
  OpenFiles out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    out.limit = static_cast<std::int64_t>(lim.rlim_cur);
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and "..", which are no descriptors.
      if (e->d_name[0] != '.') ++out.open;
    }
    ::closedir(d);
    --out.open;  // the scan's own descriptor
  }
  return out;
}

}  // namespace velmo::net
