#include "zbserver/DataRoot.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace velmo::zbserver {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// The directory part of path: "." for a name without one, "/" for the root.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory refused an entry of its own, as opposed to faults of the path.
bool refusedByParent(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT;
}

Error dirError(const std::string& path, int err) {
  if (refusedByParent(err)) {
    return Error::New(ErrorKind::Unavailable, fmt::format("数据目录 {} 不可写: {}", parentOf(path), errnoText(err)));
  }
  return Error::New(ErrorKind::Unavailable, fmt::format("数据目录 {} 无法创建: {}", path, errnoText(err)));
}

// path itself when it exists, else its nearest existing parent; the error
// MakeDir would give when the path cannot lead to a directory.
Error nearestExisting(const std::string& path, std::string& found) {
  std::string p = path;
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return dirError(p, ENOTDIR);
      found = p;
      return {};
    }
    const int err = errno;
    const std::string up = parentOf(p);
    if ((err != ENOENT && err != ENOTDIR) || up == p) return dirError(p, err);
    p = up;
  }
}

}  // namespace

Error DataRoot::MakeDir(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return dirError(dir, ENOTDIR);
  }
  if (std::size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Error err = MakeDir(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator, or dir ends in "." or "..".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return dirError(dir, err);
  }
  return {};
}

Error DataRoot::CheckWritable(const std::string& root) {
  std::string dir;
  if (Error err = nearestExisting(root, dir)) return err;
  std::string name = (dir == "/" ? "" : dir) + "/.velmo-write-check-XXXXXX";
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  if (::mkdtemp(tmpl.data()) == nullptr) return dirError(name, errno);
  ::rmdir(tmpl.data());
  return {};
}

Error DataRoot::CheckRoom(const std::string& root, std::uint64_t minBytes, std::uint64_t minInodes) {
  std::string dir;
  if (Error err = nearestExisting(root, dir)) return err;
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) {
    return Error::New(ErrorKind::Unavailable, fmt::format("数据目录 {}: statvfs: {}", dir, errnoText(errno)));
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (bytes < minBytes) {
    return Error::New(ErrorKind::Unavailable, fmt::format("数据目录 {} 所在文件系统空间不足: 可用 {} MiB,低于 {} MiB", dir,
                                                          bytes >> 20, minBytes >> 20));
  }
  if (fs.f_files > 0 && fs.f_favail < minInodes) {
    return Error::New(ErrorKind::Unavailable, fmt::format("数据目录 {} 所在文件系统 inode 不足: 可用 {} 个,低于 {} 个",
                                                          dir, static_cast<std::uint64_t>(fs.f_favail), minInodes));
  }
  return {};
}

}  // namespace velmo::zbserver
