#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/Result.h"
#include "base/UniqueFd.h"

namespace velmo::net {

// A temporary file with no name: it is unlinked from the moment it exists, so
// its space goes back when the descriptor closes, even when the process dies.
// Mode 0600, close-on-exec. Calls do plain write()/pread() on a local file:
// callers keep each call to a modest piece (see BufferedBody).
class SpillFile {
 public:
  // A new file in dir: O_TMPFILE where the file system supports it, else a
  // named file that is unlinked at once.
  static Result<SpillFile> Create(const std::string& dir);
  // The fallback of Create on its own (named, then unlinked at once).
  static Result<SpillFile> CreateNamed(const std::string& dir);

  // Appends all of data.
  Error Append(const char* data, std::size_t n);
  // Reads up to n bytes at offset; 0 at the end of the file.
  Result<std::size_t> ReadAt(std::int64_t offset, char* out, std::size_t n) const;
  [[nodiscard]] std::int64_t size() const { return size_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit SpillFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::int64_t size_ = 0;
};

}  // namespace velmo::net
