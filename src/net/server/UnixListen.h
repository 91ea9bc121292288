#pragma once

#include <string>
#include <sys/types.h>

#include "base/Result.h"

namespace velmo::net {

// A listening Unix stream socket (close-on-exec) bound at path, its file with
// exactly `mode` and, for a gid of 0 or more, that group. A socket file that
// nothing listens on any more (left by a process that died) is replaced; one
// that a live server answers on is "address already in use", and anything
// else at the path is refused, not removed. The file is never more open than
// `mode` on its way there. Errors are texts without the path.
Result<int> ListenUnix(const std::string& path, mode_t mode, gid_t gid);

// The path a listening Unix socket is bound at; empty for another socket or
// an unnamed one.
std::string UnixSocketPath(int fd);

}  // namespace velmo::net
