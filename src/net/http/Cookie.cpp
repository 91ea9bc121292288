/*
 * Formats a Cookie as the text of a Set-Cookie field and finds a cookie's value by name in a
 * request's Cookie fields.
 */
#include "net/http/Cookie.h"

#include <fmt/format.h>

namespace velmo::net {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Cookie::String() const {
  std::string out = Name + "=" + Value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (MaxAge > 0) {
    out += fmt::format("; Max-Age={}", MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  if (!SameSite.empty()) out += "; SameSite=" + SameSite;
  return out;
}

// Uses insert, not set, so that several cookies each keep a field of their own.
void SetCookie(ResponseWriter& w, const Cookie& c) { w.Header().insert(http::field::set_cookie, c.String()); }

std::optional<std::string> FirstCookie(const Request& r, std::string_view name) {
  for (const auto& f : r.header) {
    if (f.name() != http::field::cookie) continue;
    std::string_view line(f.value().data(), f.value().size());
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = trimSpace(line.substr(0, semi));
      // Moves on before the test below, so that a skipped part isn't read again.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = part.find('=');
      // Names must match exactly, case included. Only the first '=' splits, so "a=b=c" has the
      // value "b=c".
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both ends. A value of two quotes comes
      // back as an empty string, not as nothing.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace velmo::net
