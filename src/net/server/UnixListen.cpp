/*
 * Opens a listening Unix socket at a path, and reads the path back from a descriptor. A socket
 * file already there is probed with a connect and removed only when nobody answers. The new socket
 * is then bound, given its group and mode, and set listening last, so connects are refused until
 * the permissions are final. A failure after bind removes the file again.
 */
#include "net/server/UnixListen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/UniqueFd.h"

namespace velmo::net {
namespace {

Error sysError(const char* op) { return Error::New(std::string(op) + ": " + std::strerror(errno)); }

// Whether a server answers at path: a connect that is refused means the
// socket file is stale.
Result<bool> answers(const sockaddr_un& sa) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return sysError("socket");
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  // ENOENT means the file vanished since the lstat, which leaves the path just as free.
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  return sysError("connect");
}

}  // namespace

Result<int> ListenUnix(const std::string& path, mode_t mode, gid_t gid) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty()) return Error::New("missing path");
  // The size must stay below sun_path's, so that the zeroed structure keeps a terminating NUL.
  if (path.size() >= sizeof sa.sun_path || path.find('\0') != std::string::npos) return Error::New("invalid path");
  std::memcpy(sa.sun_path, path.data(), path.size());

  struct stat st {};
  // lstat does not follow links: a symlink is refused even when it leads to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::New("exists and is not a socket");
    Result<bool> live = answers(sa);
    if (!live) return live.error();
    if (*live) return Error::New("bind: address already in use");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove stale socket");
  } else if (errno != ENOENT) {
    return sysError("stat");
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket");
  // bind gives the file this socket's mode less the umask: owner bits only
  // until the group is right, then exactly the mode asked for.
  if (::fchmod(fd.get(), mode & 0700) != 0) return sysError("chmod");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return sysError("bind");
  // The error is built before unlink, which may overwrite errno.
  auto undo = [&](const char* op) {
    Error e = sysError(op);
    ::unlink(path.c_str());
    return e;
  };
  // An id of -1 leaves that owner or group unchanged.
  if (gid != static_cast<gid_t>(-1) && ::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) return undo("chown");
  if (::chmod(path.c_str(), mode & 07777) != 0) return undo("chmod");
  if (::listen(fd.get(), SOMAXCONN) != 0) return undo("listen");
  return fd.release();
}

std::string UnixSocketPath(int fd) {
  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sun_family != AF_UNIX) return {};
  // An unnamed socket's length covers only the family, so max is 0.
  const std::size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (max == 0 || sa.sun_path[0] == '\0') return {};  // unnamed, or in the abstract namespace
  return std::string(sa.sun_path, ::strnlen(sa.sun_path, max));
}

}  // namespace velmo::net
