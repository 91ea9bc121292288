/*
 * Talks to the login provider in two steps: Exchange trades the authorization code for an access
 * token, and Userinfo trades that token for a User. Both make one HTTP call under the configured
 * endpoint, accept status 200 alone and report anything else as an error.
 */
#include "identity/ProviderClient.h"

#include <fmt/format.h>

#include <algorithm>

#include "identity/ProviderHttp.h"
#include "identity/ProviderJson.h"
#include "net/url/Query.h"

namespace velmo::identity {
namespace {

// A header value may hold no control character but a tab: a token with a line
// break would otherwise add header fields of the server's choosing.
bool validHeaderValue(std::string_view v) {
  // The cast matters where char is signed: byte 0xC3 would be -61, below 0x20, and non-ASCII text
  // would be refused.
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace

ProviderClient::ProviderClient(ProviderConfig cfg, Duration limit) : cfg_(std::move(cfg)), limit_(limit) {}

Result<std::string> ProviderClient::Exchange(const std::string& code) const {
  ProviderHttp::Call call;
  call.method = "POST";
  call.url = cfg_.Endpoint + "/api/login/oauth/access_token";
  call.headers = {"Content-Type: application/x-www-form-urlencoded"};
  call.body = net::FormEncode({
      {"grant_type", "authorization_code"},
      {"client_id", cfg_.ClientID},
      {"client_secret", cfg_.ClientSecret},
      {"code", code},
      {"redirect_uri", cfg_.RedirectURL},
  });
  // Each call gets the whole limit, so a login that makes both may take up to twice as long.
  call.limit = limit_;
  Result<ProviderHttp::Answer> answer = ProviderHttp::Do(call);
  if (!answer) return answer.error();
  if (answer->status != 200) return Error::New(fmt::format("access_token HTTP {}", answer->status));
  // Any unusable token answer gets this one text; the decoder's message stays here.
  Result<std::vector<std::string>> fields = DecodeStringMembers(answer->body, {"access_token"});
  // The decode result is tested first, since the element may be read only on success.
  if (!fields || (*fields)[0].empty()) return Error::New("access_token 响应异常");
  return std::move((*fields)[0]);
}

Result<User> ProviderClient::Userinfo(const std::string& accessToken) const {
  ProviderHttp::Call call;
  call.method = "GET";
  call.url = cfg_.Endpoint + "/api/userinfo";
  // Checked before the header is built; the error names the method and URL but leaves the token
  // out.
  if (!validHeaderValue(accessToken)) {
    return Error::New(call.method + " " + call.url + ": the access token is not a valid header value");
  }
  call.headers = {"Authorization: Bearer " + accessToken};
  call.limit = limit_;
  Result<ProviderHttp::Answer> answer = ProviderHttp::Do(call);
  if (!answer) return answer.error();
  if (answer->status != 200) return Error::New(fmt::format("userinfo HTTP {}", answer->status));
  Result<std::vector<std::string>> fields = DecodeStringMembers(answer->body, {"sub", "id", "name", "email"});
  if (!fields) return fields.error();
  // The values are read by position, in the order the names were passed above.
  std::vector<std::string>& f = *fields;
  std::string& sub = f[0];
  std::string& id = f[1];
  User u;
  // A non-empty id wins over sub: id "7" with sub "a" gives UID "7", and an empty id gives "a".
  u.UID = !id.empty() ? std::move(id) : std::move(sub);
  if (u.UID.empty()) return Error::New("userinfo 缺少用户标识");
  // Name and email are optional and may stay empty.
  u.Name = std::move(f[2]);
  u.Email = std::move(f[3]);
  return u;
}

}  // namespace velmo::identity
