#pragma once

#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmo::identity {

// Where the redis session store connects: redis://[[user]:password@]host[:port][/db].
// The password may instead come from a setting of its own, which then wins.
struct RedisAddress {
  std::string Host;
  int Port = 6379;
  int DB = 0;
  std::string User;      // empty: the default user (AUTH with the password alone)
  std::string Password;  // empty: no AUTH

  // The address without user or password, for log lines: redis://host:port/db.
  [[nodiscard]] std::string Redacted() const;

  // Reads the URL form above; user and password are percent-decoded. An error
  // never repeats the text it was given, which may hold the password.
  static Result<RedisAddress> Parse(std::string_view url);
};

}  // namespace velmo::identity
