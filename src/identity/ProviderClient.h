#pragma once

#include <chrono>
#include <string>

#include "base/Duration.h"
#include "base/Result.h"
#include "identity/ProviderConfig.h"
#include "identity/User.h"

namespace velmo::identity {

// The sso mode's two calls to the identity server after a browser comes back
// from its login page: the authorization code for an access token, then the
// token for the user's profile. Keeps no state between calls; const methods
// may run on several threads at once. Nothing is logged here, and neither the
// client secret, the code nor the token appears in an error text.
class ProviderClient {
 public:
  // A browser waits for the login callback while these calls run, so each is
  // bounded as a whole (connect, redirects and answer) rather than left to
  // the connection defaults of minutes.
  static constexpr Duration kDefaultLimit = std::chrono::seconds(10);

  // limit: for each call as a whole; zero or less: none.
  explicit ProviderClient(ProviderConfig cfg, Duration limit = kDefaultLimit);

  // Both block for a network round trip: call them off the I/O threads.

  // POSTs the form client_id, client_secret, code, grant_type=authorization_code,
  // redirect_uri to Endpoint + "/api/login/oauth/access_token" and returns the
  // answer's "access_token". Errors: the client's (no answer), "access_token
  // HTTP <status>" for a status other than 200, "access_token 响应异常" for an
  // answer that does not decode or lacks a non-empty token.
  [[nodiscard]] Result<std::string> Exchange(const std::string& code) const;

  // GETs Endpoint + "/api/userinfo" with "Authorization: Bearer <token>" and
  // returns the user: UID from "id", or from "sub" when "id" is empty; Name and
  // Email from "name" and "email". Errors: the client's, "userinfo HTTP
  // <status>", the JSON decoder's (ProviderJson.h), "userinfo 缺少用户标识"
  // when neither id nor sub is set.
  [[nodiscard]] Result<User> Userinfo(const std::string& accessToken) const;

 private:
  ProviderConfig cfg_;
  Duration limit_;
};

}  // namespace velmo::identity
