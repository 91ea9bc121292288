#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/Request.h"
#include "net/http/ResponseWriter.h"

namespace velmo::net {

// One cookie to set (a Set-Cookie field). Fields left at their zero value are
// not written. MaxAge > 0 writes "Max-Age=N"; MaxAge < 0 writes "Max-Age=0"
// (delete now); 0 writes nothing.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::int64_t MaxAge = 0;
  bool HttpOnly = false;
  bool Secure = false;
  std::string SameSite;  // "Lax", "Strict", "None" or empty

  // "name=value; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax".
  [[nodiscard]] std::string String() const;
};

// Adds a Set-Cookie field for c to the answer.
void SetCookie(ResponseWriter& w, const Cookie& c);

// The value of the first cookie called name in the request's Cookie fields
// (surrounding double quotes removed); nothing when there is none.
std::optional<std::string> FirstCookie(const Request& r, std::string_view name);

}  // namespace velmo::net
