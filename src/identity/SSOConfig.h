#pragma once

#include <memory>
#include <string>

#include "base/Duration.h"
#include "identity/SessionStore.h"

namespace velmo::identity {

// The configuration of the sso identity mode.
struct SSOConfig {
  std::string Endpoint;      // base URL of the identity server; paths are appended as text
  std::string ClientID;
  std::string ClientSecret;  // sent to the identity server only; never logged
  std::string RedirectURL;   // the callback address registered at the identity server
  std::string Organization;  // carried along; nothing reads it
  std::string DevEmail;      // non-empty: the login route logs in as this address, no identity server
  bool CookieSecure = false;  // the cookies set (never the clearing ones) carry Secure
  Duration SessionTTL{0};     // 0 or less: 720 h
  std::shared_ptr<SessionStore> Sessions;  // null: a new memory store
};

}  // namespace velmo::identity
