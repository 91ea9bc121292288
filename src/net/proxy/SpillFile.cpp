/*
 * Creates an unnamed temporary file and does positioned reads and writes on it. Create asks the
 * kernel for a nameless file and turns to CreateNamed where that is not supported. Append writes
 * at size_, which it alone advances, while ReadAt takes its own offset, so neither depends on the
 * descriptor's file position.
 */
#include "net/proxy/SpillFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace velmo::net {
namespace {

Error systemError(const std::string& what, int err) {
  return Error::New(what + ": " + std::generic_category().message(err));
}

}  // namespace

Result<SpillFile> SpillFile::Create(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return SpillFile(UniqueFd(fd));
  // Kernels or file systems without O_TMPFILE answer one of these; any other
  // failure (no such directory, no permission, no space) is the answer.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return CreateNamed(dir);
  return systemError("create temporary file in " + dir, errno);
}

Result<SpillFile> SpillFile::CreateNamed(const std::string& dir) {
  std::string pattern = dir + "/velmo-body-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkostemp needs a terminated string and writes the chosen name into it, which unlink then uses.
  name.push_back('\0');
  // mkostemp creates the file with mode 0600.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return systemError("create temporary file in " + dir, errno);
  // Owned before the unlink, so that a failure there still closes the descriptor.
  UniqueFd owned(fd);
  if (::unlink(name.data()) != 0) return systemError("unlink temporary file " + std::string(name.data()), errno);
  return SpillFile(std::move(owned));
}

Error SpillFile::Append(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd_.get(), data, n, size_);
    if (w < 0) {
      if (errno == EINTR) continue;
      return systemError("write temporary file", errno);
    }
    // A zero return sets no errno and would repeat forever, so it is reported as a full disk.
    if (w == 0) return systemError("write temporary file", ENOSPC);
    data += w;
    n -= static_cast<std::size_t>(w);
    // Counted per write: after a later failure size_ still covers the bytes already stored.
    size_ += w;
  }
  return Error();
}

Result<std::size_t> SpillFile::ReadAt(std::int64_t offset, char* out, std::size_t n) const {
  for (;;) {
    ssize_t r = ::pread(fd_.get(), out, n, offset);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return systemError("read temporary file", errno);
  }
}

}  // namespace velmo::net
