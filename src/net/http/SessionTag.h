#pragma once

#include <string>

#include "base/Time.h"

namespace velmo::net {

// The login session a request came with, as far as what it keeps open must
// know it: an id that names the session without being its secret, and when
// the session ends. Empty id: the request came without one (the caller's
// identity is not a session's), and nothing of it ends with a session.
struct SessionTag {
  std::string id;
  WallTime expires{};  // the epoch: no end of its own

  [[nodiscard]] bool HasExpiry() const { return expires != WallTime{}; }
  friend bool operator==(const SessionTag&, const SessionTag&) = default;
};

}  // namespace velmo::net
