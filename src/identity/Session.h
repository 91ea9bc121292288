#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/Time.h"
#include "identity/User.h"

namespace velmo::identity {

// One login session; a plain value. It is valid while the current time is
// not after Expires.
struct Session {
  std::string Token;  // 64 lowercase hex digits as issued at login
  identity::User User;
  WallTime Expires{};

  friend bool operator==(const Session&, const Session&) = default;
};

// Sessions by token, in byte order of the token (the order of the session file).
using SessionMap = std::map<std::string, Session, std::less<>>;

}  // namespace velmo::identity
