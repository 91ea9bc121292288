#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Result.h"

namespace velmo::identity {

// The file-system calls a session save makes, one virtual each, so that a
// test can record their order, fail one or hold one up. The defaults are the
// plain POSIX calls; errors read "<call> <path>: <reason>".
class SessionFileOps {
 public:
  virtual ~SessionFileOps() = default;

  // Removes the name path (a symlink itself, not its target); a missing name
  // is no error.
  virtual Error Remove(const std::string& path);
  // Creates path for writing with exactly the permission bits mode (the
  // umask does not apply). Fails when anything already has that name, a
  // symlink or a dangling symlink included, so nothing else is written.
  virtual Result<int> CreateNew(const std::string& path, mode_t mode);
  // Writes all of data.
  virtual Error Write(int fd, std::string_view data);
  // Flushes the file's data and size to stable storage.
  virtual Error Sync(int fd);
  virtual Error Close(int fd);
  // Renames from over to in one step.
  virtual Error Rename(const std::string& from, const std::string& to);
  // Flushes the directory dir, so that a rename inside it is on stable storage.
  virtual Error SyncDir(const std::string& dir);
};

}  // namespace velmo::identity
