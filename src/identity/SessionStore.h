#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "identity/Session.h"

namespace velmo::identity {

// Where the sso mode keeps its login sessions. One store serves the whole
// process; every operation is safe to call from several threads at once.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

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
  // a successor gateway takes over at a live upgrade.
  [[nodiscard]] virtual SessionMap Snapshot() const = 0;
};

}  // namespace velmo::identity
