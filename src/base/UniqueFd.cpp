#include "base/UniqueFd.h"

#include <unistd.h>

namespace velmo {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace velmo
