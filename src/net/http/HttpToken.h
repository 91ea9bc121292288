#pragma once

#include <array>
#include <string_view>

namespace velmo::net {

// Characters of an HTTP token (method, field name), one table lookup each:
// every field name of every request and answer goes through this.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Whether a field value may go on the wire as it is: no CR, LF or NUL, which
// would split the message. No early exit: the loop vectorises, and values are short.
inline bool IsSafeFieldValue(std::string_view v) {
  bool bad = false;
  for (char c : v) bad |= (c == '\r') | (c == '\n') | (c == '\0');
  return !bad;
}

}  // namespace velmo::net
