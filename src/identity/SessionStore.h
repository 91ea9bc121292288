#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "identity/Session.h"
#include "net/Asio.h"

namespace velmo::identity {

// Where the sso mode keeps its login sessions. One store serves the whole
// process; every operation is safe to call from several threads at once.
//
// Request handlers use the awaitable forms (GetAsync, PutAsync, DelAsync):
// a store across the network answers them without holding an I/O thread and
// reports a failure of its own as an error of kind Unavailable, which is
// neither "not found" nor "logged out". The plain forms are for start-up,
// the live upgrade and tests; on a network store they block.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Get without blocking: from memory at once by default.
  //
  // The arguments are references (g++ 12 moves a temporary held across a
  // suspension bit by bit, which breaks a string): pass named objects that
  // live until the await returns.
  virtual net::Task<Result<std::optional<Session>>> GetAsync(const std::string& token) const;
  // Put and Del off the I/O thread (a file store writes to disk); the
  // default runs them on a thread of their own and never fails.
  virtual net::Task<Error> PutAsync(const Session& s);
  virtual net::Task<Error> DelAsync(const std::string& token);

  // Removes the session under token, if any. Reports nothing.
  virtual void Del(std::string_view token) = 0;

  // The session under token, when there is one and the current time is not
  // after its Expires. An ended session stays stored until the next Put.
  [[nodiscard]] virtual std::optional<Session> Get(std::string_view token) const = 0;

  // Stores s under s.Token, replacing any session there, then drops every
  // session whose Expires is before the current time. Reports nothing.
  virtual void Put(Session s) = 0;

  // How many sessions are stored now, ended ones not yet dropped included.
  [[nodiscard]] virtual std::size_t Count() const = 0;

  // A copy of every stored session, ended ones not yet dropped included: what
  // a successor gateway takes over at a live upgrade. Empty for a store that
  // outlives the gateway (redis): there is nothing to hand over.
  [[nodiscard]] virtual SessionMap Snapshot() const = 0;
};

}  // namespace velmo::identity
