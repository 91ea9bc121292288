#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/Result.h"
#include "identity/User.h"
#include "net/http/Handler.h"
#include "net/http/Request.h"

namespace velmo::identity {

// An identity mode: tells who the caller of a request is. Resolvers are
// immutable after construction and called concurrently without locks.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // Path of the mode's interactive login, relative to the API prefix; empty
  // when the mode has no login.
  [[nodiscard]] virtual std::string LoginURL() const = 0;

  // The caller's identity, from the request's headers (cookies included)
  // alone. Any error means "not authenticated"; the resolvers of this
  // package return ErrUnauthorized then.
  [[nodiscard]] virtual Result<User> Resolve(const net::Request& r) const = 0;

  // Resolve without blocking the I/O thread, what request handlers call. An
  // error of kind Unavailable means the mode cannot tell now (its session
  // store is down): a 503, not a 401. By default, Resolve at once.
  virtual net::Task<Result<User>> ResolveAsync(const net::Request& r) const { co_return Resolve(r); }
  // ResolveAsync's outcome when it is had without waiting, which spares the
  // caller a coroutine frame; nullopt when only ResolveAsync can tell. By
  // default, Resolve; a mode whose Resolve may block overrides this.
  [[nodiscard]] virtual std::optional<Result<User>> TryResolve(const net::Request& r) const { return Resolve(r); }

  // The mode's own routes, mounted below the API prefix + "/auth" with that
  // part stripped ("/velmo-api/auth/login" arrives as "/login"); nullptr
  // when the mode has none.
  [[nodiscard]] virtual net::HandlerPtr Routes() const = 0;

  // Called with a session's id (User::Session.id) when a logout ends the
  // session, so that what it keeps open can end too. Set once, before the
  // resolver serves; modes without sessions never call it.
  virtual void OnSessionEnd(std::function<void(const std::string& sessionId)>) {}
};

}  // namespace velmo::identity
