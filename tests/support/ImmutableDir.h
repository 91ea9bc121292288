#pragma once

#include <string>

namespace velmo::testing {

// An existing directory in which nothing can be made, not even by root (the
// tests run as root, which permission bits do not stop): the file system's
// immutable flag is set on it while the helper lives. ok() is false where the
// flag cannot be set (no privilege, or a file system without it); tests skip then.
class ImmutableDir {
 public:
  explicit ImmutableDir(std::string path);
  ~ImmutableDir();
  ImmutableDir(const ImmutableDir&) = delete;
  ImmutableDir& operator=(const ImmutableDir&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace velmo::testing
