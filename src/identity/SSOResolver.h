#pragma once

#include <memory>

#include "base/Clock.h"
#include "identity/ProviderClient.h"
#include "net/http/Cookie.h"
#include "identity/Resolver.h"
#include "identity/SSOConfig.h"

namespace velmo::identity {

// The sso mode's cookies: the session, and the state of a login under way.
inline constexpr const char* kSessionCookie = "velmo_session";
inline constexpr const char* kStateCookie = "velmo_sso_state";

// The sso identity mode: a browser logs in through the identity server
// (OAuth2 authorization code) or, with DevEmail, through the development
// login, and is then known by the "velmo_session" cookie, which names a
// session in the store. Routes below the mount: /login, /callback, /logout,
// /me and /uid, any method; every other path is the standard 404.
//
// /uid is for a front proxy's authentication subrequest (nginx auth_request):
// 204 with the caller's uid in X-Velmo-Uid (percent-encoded beyond letters,
// digits and "-._~@+"), 401 when not logged in, 503 when the store is down.
// The proxy places each user's requests on one gateway by that uid; the
// gateway itself still resolves every request from its cookie and never
// reads that header.
//
// Nothing that blocks runs on an I/O thread: the identity-server calls run on
// threads of their own and the store is used through its awaitable forms.
// When the store fails (kind Unavailable), a request gets 503 and a login or
// logout fails with a clear text; neither counts as "not logged in".
class ssoResolver final : public Resolver, public std::enable_shared_from_this<ssoResolver> {
 public:
  // Prefer NewSSO. The clock stamps session ends and must outlive the resolver.
  ssoResolver(SSOConfig cfg, Clock& clock);

  [[nodiscard]] std::string LoginURL() const override { return "/auth/login"; }
  // Blocks on a store across the network; handlers use ResolveAsync.
  [[nodiscard]] Result<User> Resolve(const net::Request& r) const override;
  net::Task<Result<User>> ResolveAsync(const net::Request& r) const override;
  // The session store may be across the network: always ResolveAsync.
  [[nodiscard]] std::optional<Result<User>> TryResolve(const net::Request&) const override { return std::nullopt; }
  [[nodiscard]] net::HandlerPtr Routes() const override;

  [[nodiscard]] const SSOConfig& Config() const { return cfg_; }
  void OnSessionEnd(std::function<void(const std::string& sessionId)> f) override { onSessionEnd_ = std::move(f); }
  // The id a session is known by beyond the store: not its secret token.
  static std::string SessionID(std::string_view token);

 private:
  net::Task<void> hLogin(net::ResponseWriter& w, net::Request& r) const;
  net::Task<void> hCallback(net::ResponseWriter& w, net::Request& r) const;
  net::Task<void> hLogout(net::ResponseWriter& w, net::Request& r) const;
  net::Task<void> hMe(net::ResponseWriter& w, net::Request& r) const;
  net::Task<void> hUID(net::ResponseWriter& w, net::Request& r) const;
  // Stores a new session for user and sets its cookie; the store's error, if any.
  net::Task<Error> issueSession(net::ResponseWriter& w, const User& user) const;
  net::Cookie cookie(std::string name, std::string value, std::int64_t maxAge) const;

  const SSOConfig cfg_;
  Clock& clock_;
  std::function<void(const std::string&)> onSessionEnd_;
  const ProviderClient provider_;
};

// A resolver for the sso mode; SessionTTL 0 or less becomes 720 h and no store
// a new memory store.
std::shared_ptr<Resolver> NewSSO(SSOConfig cfg, Clock& clock = SystemClock());

// "dev-" and the first 16 hex digits of the SHA-256 of the address, as given.
std::string devUID(std::string_view email);

}  // namespace velmo::identity
