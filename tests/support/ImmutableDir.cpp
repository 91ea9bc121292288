/*
 * Sets the file system's immutable flag on a directory in the constructor and clears it in the
 * destructor, if setting it worked.
 */
#include "support/ImmutableDir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

namespace velmo::testing {
namespace {

bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // FS_IOC_SETFLAGS replaces the whole flag word, so the other flags just read are carried over.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

ImmutableDir::ImmutableDir(std::string path) : path_(std::move(path)) { ok_ = setImmutable(path_, true); }

ImmutableDir::~ImmutableDir() {
  if (ok_) (void)setImmutable(path_, false);
}

}  // namespace velmo::testing
