#pragma once

#include <string>

#include "base/Json.h"
#include "net/http/SessionTag.h"

namespace velmo::identity {

// The resolved identity of a caller; a plain value, copied freely.
struct User {
  std::string UID;    // stable id: keys the user's backend and data directory
  std::string Name;   // display name, may be empty
  std::string Email;  // may be empty
  bool Admin = false;  // travels with the record; no resolver sets it
  // The login session this caller came with (the sso mode); empty elsewhere.
  // Set on the resolved copy only: never stored, never written out.
  net::SessionTag Session;

  // Writes the JSON object {"uid":...,"name":...,"email":...,"admin":true}:
  // "uid" always, "name" and "email" only when non-empty, "admin" only when true.
  void WriteJson(JsonWriter& w) const;
  [[nodiscard]] std::string ToJson() const;

  friend bool operator==(const User&, const User&) = default;
};

}  // namespace velmo::identity
