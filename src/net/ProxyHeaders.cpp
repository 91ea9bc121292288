/*
 * Decides which header fields a proxy passes on, and reads comma-separated token lists such as
 * Connection. forEachToken splits those lists for both HeaderHasToken and AddEndToEndHeaders, and
 * UpgradeType builds on the former. Names and tokens are compared without regard to case.
 */
#include "net/ProxyHeaders.h"

#include <array>
#include <vector>

namespace velmo::net {
namespace {

constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Visits the non-empty tokens of every field with that name, in order: "a, ,b" gives "a", then
// "b". The views handed to f point into h, so they are valid only while its fields stay unchanged.
template <class F>
void forEachToken(const Headers& h, std::string_view name, F&& f) {
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view part = trim(v.substr(0, comma));
      if (!part.empty()) f(part);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

bool HeaderHasToken(const Headers& h, std::string_view name, std::string_view token) {
  bool found = false;
  forEachToken(h, name, [&](std::string_view part) {
    if (beast::iequals(part, token)) found = true;
  });
  return found;
}

// An Upgrade field counts only when Connection lists "upgrade"; without either the result is
// empty.
std::string UpgradeType(const Headers& h) {
  if (!HeaderHasToken(h, "Connection", "upgrade")) return {};
  auto it = h.find(http::field::upgrade);
  return it == h.end() ? std::string() : std::string(it->value());
}

bool IsHopHeader(std::string_view name) {
  for (std::string_view hop : kHopHeaders)
    if (beast::iequals(name, hop)) return true;
  return false;
}

void AddEndToEndHeaders(const Headers& from, Headers& to) {
  // Connection-named fields, gathered first: the list is short and rarely there.
  std::vector<std::string_view> named;
  forEachToken(from, "Connection", [&](std::string_view part) { named.push_back(part); });
  for (const auto& f : from) {
    std::string_view n = f.name_string();
    // The same nine names as kHopHeaders, tested by enum value to spare string compares; a change
    // to one list must be made in the other.
    if (f.name() != http::field::unknown) {
      switch (f.name()) {
        case http::field::connection: case http::field::proxy_connection: case http::field::keep_alive:
        case http::field::proxy_authenticate: case http::field::proxy_authorization: case http::field::te:
        case http::field::trailer: case http::field::transfer_encoding: case http::field::upgrade:
          continue;
        default:
          break;
      }
    }
    bool skip = false;
    // With "Connection: close, X-Foo", a field X-Foo is dropped as well.
    for (std::string_view c : named)
      if (beast::iequals(c, n)) skip = true;
    if (skip) continue;
    // insert keeps repeated fields such as Set-Cookie, where set would leave only the last one.
    to.insert(f.name(), n, f.value());
  }
}

}  // namespace velmo::net
