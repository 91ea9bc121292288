#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/Error.h"

namespace velmo::zbserver {

// The data root and the directories made below it. A directory that cannot
// be made is named the same way at start-up and at a user's start: the
// directory that refused the entry, "数据目录 <dir> 不可写: <reason>", or,
// for other faults, the one that could not be made, "数据目录 <dir> 无法创建:
// <reason>". Kind Unavailable: no backend starts there until it is mended.
class DataRoot {
 public:
  // What the start-up check asks of the file system holding the root: room
  // for a few backends' logs and files, not a forecast.
  static constexpr std::uint64_t kMinFreeBytes = std::uint64_t{64} << 20;
  static constexpr std::uint64_t kMinFreeInodes = 1000;

  // Creates dir and its missing parents with mode (before the umask).
  static Error MakeDir(const std::string& dir, mode_t mode);

  // Whether directories can be made at root: a directory is made and removed
  // again in root or, while root does not exist, in its nearest existing
  // parent, where the gateway would make it. Nothing is left behind.
  static Error CheckWritable(const std::string& root);

  // Whether the file system that holds root (or its nearest existing parent)
  // has that many bytes and inodes left, counted as an unprivileged user may
  // use them. A file system that keeps no count of inodes passes on them.
  static Error CheckRoom(const std::string& root, std::uint64_t minBytes = kMinFreeBytes,
                         std::uint64_t minInodes = kMinFreeInodes);
};

}  // namespace velmo::zbserver
