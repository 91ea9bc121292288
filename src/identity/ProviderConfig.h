#pragma once

#include <string>

namespace velmo::identity {

// What the gateway needs to talk to its identity server: the four provider
// settings of the sso mode.
struct ProviderConfig {
  std::string Endpoint;      // base URL; request paths are appended as plain text
  std::string ClientID;
  std::string ClientSecret;  // sent to the server only, never logged
  std::string RedirectURL;   // the callback address registered at the server
};

}  // namespace velmo::identity
