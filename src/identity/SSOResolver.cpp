/*
 * Logs a browser in by the OAuth2 authorization-code flow, or as one fixed development address,
 * and then knows it by a session cookie. Login sets a state cookie and redirects; the callback
 * compares that state, trades the code for a user and stores a session under a random token.
 * Resolving a request goes the other way, from cookie to token to stored session to user. The
 * handlers share the configuration, the session store and the provider client, and the awaitable
 * path keeps a failing store apart from a missing session. Responses set their cookies and headers
 * before the status is written.
 */
#include "identity/SSOResolver.h"

#include <cctype>

#include "base/Crypto.h"
#include "identity/Errors.h"
#include "identity/MemSessions.h"
#include "net/runtime/Blocking.h"
#include "net/http/ErrorResponse.h"
#include "net/url/Query.h"
#include "net/http/Redirect.h"
#include "net/http/ServeMux.h"

namespace velmo::identity {
namespace {

// Seconds, so a login has ten minutes to come back; after that the browser drops the state cookie
// and the callback fails with errState.
constexpr std::int64_t kStateMaxAge = 600;
constexpr Duration kDefaultSessionTTL = std::chrono::hours(720);
const Error errNotLoggedIn =
    Error::New(ErrorKind::Unauthenticated, R"({"error":{"message":"未登录或会话已过期","type":"unauthorized"}})");
const Error errState = Error::New("state 校验失败");
const Error errNoCode = Error::New("缺少 code");
// The store cannot answer (redis down): neither logged in nor out.
const Error errStoreDown = Error::New(ErrorKind::Unavailable, "会话存储暂不可用,请稍后重试");
// Copies errStoreDown during static initialization, which runs in order of definition within a
// file, so it must stay below it.
const Error errLoginStoreDown = Error::Wrap(ErrorKind::Unavailable, "登录失败", errStoreDown);
const Error errLogoutStoreDown = Error::Wrap(ErrorKind::Unavailable, "退出失败", errStoreDown);
constexpr const char* kUIDHeader = "X-Velmo-Uid";

// The uid as a header value: bytes other than letters, digits and "-._~@+"
// percent-encoded, so that no uid can break the header.
std::string headerUID(std::string_view uid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: std::isalnum is undefined for negative values, and a negative byte would
  // index outside kHex.
  for (unsigned char c : uid) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == '+') {
      out.push_back(static_cast<char>(c));
    } else {
      // A space (0x20) splits into 2 and 0 and becomes "%20". The percent sign is encoded too, as
      // "%25", so the result can be decoded without ambiguity.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// n random bytes as 2n lower-case hex digits; the random source does not fail.
std::string randomToken(std::size_t n) {
  Result<std::string> hex = RandomHex(n);
  return hex ? *hex : std::string();
}

// Every failure of the login callback is answered 502, whatever the cause.
net::Task<void> callbackFailed(net::ResponseWriter& w, Error cause) {
  Error answer = Error::Wrap(ErrorKind::BadUpstream, "sso callback 失败", std::move(cause));
  co_await net::ErrorAnswer(w, std::move(answer));
}

ProviderConfig providerConfig(const SSOConfig& c) { return {c.Endpoint, c.ClientID, c.ClientSecret, c.RedirectURL}; }

}  // namespace

std::string devUID(std::string_view email) { return "dev-" + Sha256Hex(email).substr(0, 16); }

// Members are initialized in declaration order, so cfg_ is complete when provider_ is built from
// it; the parameter cfg has been moved from by then.
ssoResolver::ssoResolver(SSOConfig cfg, Clock& clock)
    : cfg_(std::move(cfg)), clock_(clock), provider_(providerConfig(cfg_)) {}

std::shared_ptr<Resolver> NewSSO(SSOConfig cfg, Clock& clock) {
  // Defaults are filled in here because cfg_ is const once constructed. The memory store gets the
  // same clock that stamps Expires, so both agree on when a session ends.
  if (cfg.SessionTTL <= Duration::zero()) cfg.SessionTTL = kDefaultSessionTTL;
  if (!cfg.Sessions) cfg.Sessions = NewMemSessions(clock);
  return std::make_shared<ssoResolver>(std::move(cfg), clock);
}

// Depends on the token alone, so hLogout can name the ended session without loading it, and gets
// the same id that sessionUser put on the user.
std::string ssoResolver::SessionID(std::string_view token) { return Sha256Hex(token).substr(0, 16); }

namespace {

// The session's user, with the session it came with.
User sessionUser(const Session& s) {
  User u = s.User;
  u.Session.id = ssoResolver::SessionID(s.Token);
  u.Session.expires = s.Expires;
  return u;
}

}  // namespace

Result<User> ssoResolver::Resolve(const net::Request& r) const {
  std::optional<std::string> token = net::FirstCookie(r, kSessionCookie);
  if (!token || token->empty()) return ErrUnauthorized;
  // Get has no way to report a store failure, so here, unlike in ResolveAsync, an empty answer can
  // only become ErrUnauthorized.
  std::optional<Session> s = cfg_.Sessions->Get(*token);
  if (!s) return ErrUnauthorized;
  return sessionUser(*s);
}

net::Task<Result<User>> ssoResolver::ResolveAsync(const net::Request& r) const {
  std::optional<std::string> token = net::FirstCookie(r, kSessionCookie);
  if (!token || token->empty()) co_return ErrUnauthorized;
  // Two layers come back: the outer Result fails when the store cannot answer, while an empty
  // optional inside means there is no valid session.
  Result<std::optional<Session>> s = co_await cfg_.Sessions->GetAsync(*token);
  if (!s) co_return errStoreDown;
  if (!*s) co_return ErrUnauthorized;
  co_return sessionUser(**s);
}

net::HandlerPtr ssoResolver::Routes() const {
  // Each handler captures this pointer, so the resolver lives as long as the routes do. It must
  // already be owned by a shared_ptr, or shared_from_this throws.
  auto self = std::static_pointer_cast<const ssoResolver>(shared_from_this());
  auto mux = std::make_shared<net::ServeMux>();
  (void)mux->Handle("/login", net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                      return self->hLogin(w, r);
                    }));
  (void)mux->Handle("/callback", net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                      return self->hCallback(w, r);
                    }));
  (void)mux->Handle("/logout", net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                      return self->hLogout(w, r);
                    }));
  (void)mux->Handle("/me", net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                      return self->hMe(w, r);
                    }));
  (void)mux->Handle("/uid", net::HandlerFunc([self](net::ResponseWriter& w, net::Request& r) {
                      return self->hUID(w, r);
                    }));
  return mux;
}

net::Cookie ssoResolver::cookie(std::string name, std::string value, std::int64_t maxAge) const {
  net::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  // The root path makes the browser send the cookie to the whole site, not just below the login
  // mount. A clearing cookie must carry the same path to replace it.
  c.Path.assign(1, '/');
  c.MaxAge = maxAge;
  c.HttpOnly = true;
  // Lax still lets the state cookie travel on the top-level redirect back from the identity
  // server; Strict would withhold it and the callback would fail.
  c.SameSite = "Lax";
  // Clearing cookies never carry Secure, whatever the setting.
  c.Secure = maxAge > 0 && cfg_.CookieSecure;
  return c;
}

net::Task<Error> ssoResolver::issueSession(net::ResponseWriter& w, const User& user) const {
  Session s;
  s.Token = randomToken(32);
  s.User = user;
  s.Expires = clock_.WallNow() + cfg_.SessionTTL;
  // The store comes first: the cookie is set only once the session is saved, so a failed login
  // leaves no token that names nothing. The session is a named local because PutAsync takes a
  // reference.
  Error err = co_await cfg_.Sessions->PutAsync(s);
  if (err) co_return errLoginStoreDown;
  // Cookie ages are whole seconds: the default 720 h becomes 2592000.
  const auto maxAge = std::chrono::duration_cast<std::chrono::seconds>(cfg_.SessionTTL).count();
  net::SetCookie(w, cookie(kSessionCookie, s.Token, maxAge));
  co_return Error();
}

net::Task<void> ssoResolver::hLogin(net::ResponseWriter& w, net::Request& r) const {
  if (!cfg_.DevEmail.empty()) {
    // The development login: whoever visits is this address. No identity server.
    User u{devUID(cfg_.DevEmail), cfg_.DevEmail, cfg_.DevEmail, false};
    Error err = co_await issueSession(w, u);
    if (err) {
      co_await net::ErrorAnswer(w, std::move(err));
      co_return;
    }
    co_await net::Redirect(w, r, "/", 302);
    co_return;
  }
  const std::string state = randomToken(16);
  // The state goes out twice, in this cookie and in the query, which ties the answer to the
  // browser that began the login. A second login started meanwhile replaces the cookie, so the
  // first one's callback no longer matches.
  net::SetCookie(w, cookie(kStateCookie, state, kStateMaxAge));
  const std::string query = net::FormEncode({{"client_id", cfg_.ClientID},
                                             {"redirect_uri", cfg_.RedirectURL},
                                             {"response_type", "code"},
                                             {"scope", "read"},
                                             {"state", state}});
  co_await net::Redirect(w, r, cfg_.Endpoint + "/login/oauth/authorize?" + query, 302);
}

net::Task<void> ssoResolver::hCallback(net::ResponseWriter& w, net::Request& r) const {
  std::optional<std::string> want = net::FirstCookie(r, kStateCookie);
  // The empty check keeps a blank cookie from matching a callback that has no state.
  if (!want || want->empty() || net::QueryValue(r.rawQuery, "state") != *want) {
    co_await callbackFailed(w, errState);
    co_return;
  }
  // A matched state is used up at once, even if a later step fails, so a retry has to start again
  // at /login.
  net::SetCookie(w, cookie(kStateCookie, "", -1));
  std::string code = net::QueryValue(r.rawQuery, "code");
  if (code.empty()) {
    co_await callbackFailed(w, errNoCode);
    co_return;
  }
  // Two round trips to the identity server, off the I/O thread.
  const ProviderClient& provider = provider_;
  // Captures by reference, so code and provider must outlive the run on the other thread; they do
  // while this coroutine waits for it. A failed exchange skips the user lookup.
  auto login = [&provider, &code]() -> Result<User> {
    Result<std::string> token = provider.Exchange(code);
    if (!token) return token.error();
    return provider.Userinfo(*token);
  };
  Result<User> user = co_await net::RunOnThread(login);
  if (!user) {
    co_await callbackFailed(w, user.error());
    co_return;
  }
  Error err = co_await issueSession(w, *user);
  if (err) {
    // Bypasses callbackFailed: a store failure keeps its kind Unavailable instead of being blamed
    // on the identity server.
    co_await net::ErrorAnswer(w, std::move(err));
    co_return;
  }
  co_await net::Redirect(w, r, "/", 302);
}

net::Task<void> ssoResolver::hLogout(net::ResponseWriter& w, net::Request& r) const {
  std::optional<std::string> token = net::FirstCookie(r, kSessionCookie);
  if (token && !token->empty()) {
    // The cookie stays when the session could not be ended: the browser can
    // log out again once the store is back.
    Error err = co_await cfg_.Sessions->DelAsync(*token);
    if (err) {
      co_await net::ErrorAnswer(w, errLogoutStoreDown);
      co_return;
    }
    // What the session keeps open (tunnels) ends with it.
    if (onSessionEnd_) onSessionEnd_(SessionID(*token));
  }
  // Also reached without a session cookie, so logging out twice succeeds both times.
  net::SetCookie(w, cookie(kSessionCookie, "", -1));
  w.Header().set(net::http::field::content_type, "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(R"({"ok":true})");
}

net::Task<void> ssoResolver::hMe(net::ResponseWriter& w, net::Request& r) const {
  Result<User> user = co_await ResolveAsync(r);
  if (!user) {
    // Only an outage keeps its own error; any other failure is answered with the JSON text of
    // errNotLoggedIn.
    Error answer = user.error().Kind() == ErrorKind::Unavailable ? user.error() : errNotLoggedIn;
    co_await net::ErrorAnswer(w, std::move(answer));
    co_return;
  }
  std::string body = user->ToJson();
  body.push_back('\n');
  w.Header().set(net::http::field::content_type, "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

net::Task<void> ssoResolver::hUID(net::ResponseWriter& w, net::Request& r) const {
  Result<User> user = co_await ResolveAsync(r);
  if (!user) {
    // An outage must not look like a logged-out caller to the proxy, so it passes through
    // unchanged.
    Error answer = user.error().Kind() == ErrorKind::Unavailable ? user.error() : errNotLoggedIn;
    co_await net::ErrorAnswer(w, std::move(answer));
    co_return;
  }
  w.Header().set(kUIDHeader, headerUID(user->UID));
  // A 204 has no body; the header set above is the whole answer.
  w.WriteHeader(204);
  co_return;
}

}  // namespace velmo::identity
