#include "app/DescriptorLimit.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace velmo {
namespace {

// The most any process may have open (fs.nr_open); 0 when it cannot be read.
rlim_t systemCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (!(in >> n)) return 0;
  return static_cast<rlim_t>(n);
}

}  // namespace

DescriptorLimit DescriptorLimit::Raise() {
  DescriptorLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.err = errno;
    return out;
  }
  out.before = out.after = lim.rlim_cur;
  rlim_t target = lim.rlim_max;
  // An unlimited soft limit is refused for open files: the ceiling is the most.
  if (target == RLIM_INFINITY) target = systemCeiling();
  if (target == 0 || target <= lim.rlim_cur) return out;
  lim.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.err = errno;
    return out;
  }
  out.after = target;
  return out;
}

std::string DescriptorLimit::Line() const {
  if (err != 0)
    return fmt::format("文件描述符上限: {}(无法提高: {})", after, std::generic_category().message(err));
  if (after == before) return fmt::format("文件描述符上限: {}", after);
  return fmt::format("文件描述符上限: {} → {}", before, after);
}

}  // namespace velmo
