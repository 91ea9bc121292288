/*
 * Carries out the file steps of a session save as direct POSIX calls, turning errno into an Error
 * text where a call fails. The caller owns the descriptor from CreateNew and takes it through
 * Write, Sync and Close. Rename then gives the file its final name, and SyncDir makes that name
 * durable.
 */
#include "identity/SessionFileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace velmo::identity {

namespace {

// Write, Sync and Close pass an empty path, as they know only the descriptor; the text is then
// "write: <reason>".
Error errnoError(std::string_view call, std::string_view path, int err) {
  std::string text(call);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::generic_category().message(err);
  return Error::New(std::move(text));
}

}  // namespace

Error SessionFileOps::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("unlink", path, errno);
  return {};
}

Result<int> SessionFileOps::CreateNew(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", path, errno);
  // open masks mode with the umask: 0666 under umask 022 would give 0644, so the exact bits are
  // set here.
  if (::fchmod(fd, mode) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return errnoError("fchmod", path, err);
  }
  return fd;
}

Error SessionFileOps::Write(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", {}, errno);
    }
    // A short write is no error: if 4 of 10 bytes went out, the next round sends the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error SessionFileOps::Sync(int fd) {
  if (::fsync(fd) != 0) return errnoError("fsync", {}, errno);
  return {};
}

Error SessionFileOps::Close(int fd) {
  // Linux releases the descriptor even when close fails: never retry.
  if (::close(fd) != 0 && errno != EINTR) return errnoError("close", {}, errno);
  return {};
}

Error SessionFileOps::Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from, errno);
  return {};
}

Error SessionFileOps::SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return errnoError("fsync", dir, err);
  return {};
}

}  // namespace velmo::identity
