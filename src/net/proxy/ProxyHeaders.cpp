#include "net/proxy/ProxyHeaders.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>

#include "net/proxy/RequestScrub.h"

namespace velmo::net {
namespace {

// The same nine names as in isHopField, here for callers that have text and no field number; a
// change to one list belongs in the other too.
constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each non-empty token, trimmed of spaces and tabs: "a, ,b" gives "a" and "b". The
// tokens are views into v, and f cannot stop the walk.
template <class F>
void forEachTokenOf(std::string_view v, F&& f) {
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view part = trim(v.substr(0, comma));
    if (!part.empty()) f(part);
    // Without a comma the substr above took the whole rest, so this was the last token.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

// A walk over the (few) fields of a message beats a search of the ordered set
// by name, which compares names without regard to case at every step.
template <class F>
void forEachToken(const Headers& h, http::field name, F&& f) {
  for (const auto& field : h)
    if (field.name() == name) forEachTokenOf(field.value(), f);
}

// Compares field numbers, which spares a text comparison for every field copied.
bool isHopField(http::field name) {
  switch (name) {
    case http::field::connection: case http::field::proxy_connection: case http::field::keep_alive:
    case http::field::proxy_authenticate: case http::field::proxy_authorization: case http::field::te:
    case http::field::trailer: case http::field::transfer_encoding: case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

using NameList = boost::container::small_vector<std::string_view, 4>;

bool named(const NameList& list, std::string_view name) {
  for (std::string_view c : list)
    if (beast::iequals(c, name)) return true;
  return false;
}

}  // namespace

bool HeaderHasToken(const Headers& h, http::field name, std::string_view token) {
  bool found = false;
  forEachToken(h, name, [&](std::string_view part) {
    if (beast::iequals(part, token)) found = true;
  });
  return found;
}

// Upgrade counts when Connection names it too. The value of the first Upgrade field is returned
// whole, even when it lists several protocols.
std::string UpgradeType(const Headers& h) {
  if (!HeaderHasToken(h, http::field::connection, "upgrade")) return {};
  for (const auto& f : h)
    if (f.name() == http::field::upgrade) return std::string(f.value());
  return {};
}

bool IsHopHeader(std::string_view name) {
  for (std::string_view hop : kHopHeaders)
    if (beast::iequals(name, hop)) return true;
  return false;
}

void AddEndToEndHeaders(const Headers& from, Headers& to, std::initializer_list<std::string_view> alsoSkip,
                        const RequestScrub* scrub) {
  // Connection-named fields, gathered first: the list is short and rarely there.
  NameList connectionNamed;
  forEachToken(from, http::field::connection, [&](std::string_view part) { connectionNamed.push_back(part); });
  std::string cookies;  // a Cookie value the scrub changed; only then filled
  for (const auto& f : from) {
    if (isHopField(f.name())) continue;
    if (std::any_of(alsoSkip.begin(), alsoSkip.end(), [&](std::string_view n) { return beast::iequals(n, f.name_string()); }))
      continue;
    if (!connectionNamed.empty() && named(connectionNamed, f.name_string())) continue;
    if (scrub != nullptr) {
      if (f.name() == http::field::cookie && scrub->DropsCookies()) {
        RequestScrub::CookieResult kept = scrub->FilterCookies(f.value(), cookies);
        if (kept == RequestScrub::CookieResult::Drop) continue;
        if (kept == RequestScrub::CookieResult::Replace) {
          // Pieces of a clean value and "; ": as clean as it was.
          if (f.clean()) {
            to.insertClean(f.name(), f.name_string(), cookies);
          } else {
            to.insert(f.name(), f.name_string(), cookies);
          }
          continue;
        }
      } else if (scrub->DropsField(f.name(), f.name_string())) {
        continue;
      }
    }
    if (f.clean()) {
      to.insertClean(f.name(), f.name_string(), f.value());
    } else {
      to.insert(f.name(), f.name_string(), f.value());
    }
  }
}

// Takes two passes because a Connection field may come after the fields it names. In the usual
// answer the list stays empty and the second pass skips the name comparison.
void AddEndToEndHeaders(std::span<const ResponseField> from, Headers& to) {
  NameList connectionNamed;
  for (const ResponseField& f : from) {
    if (f.name == http::field::connection)
      forEachTokenOf(f.value, [&](std::string_view part) {
        // The usual tokens name no field that could go on: Keep-Alive is a hop field anyway.
        if (!beast::iequals(part, "keep-alive") && !beast::iequals(part, "close")) connectionNamed.push_back(part);
      });
  }
  for (const ResponseField& f : from) {
    if (isHopField(f.name)) continue;
    if (!connectionNamed.empty() && named(connectionNamed, f.nameString)) continue;
    if (f.clean) {
      to.insertClean(f.name, f.nameString, f.value);
    } else {
      to.insert(f.name, f.nameString, f.value);
    }
  }
}

// One pass is enough, as the two fields may come in either order: the token and the first
// non-empty Upgrade value are noted apart and combined at the end. An Upgrade field without the
// Connection token gives "".
std::string UpgradeType(std::span<const ResponseField> fields) {
  bool upgrade = false;
  std::string_view type;
  for (const ResponseField& f : fields) {
    if (f.name == http::field::connection)
      forEachTokenOf(f.value, [&](std::string_view part) { upgrade = upgrade || beast::iequals(part, "upgrade"); });
    if (f.name == http::field::upgrade && type.empty()) type = f.value;
  }
  return upgrade ? std::string(type) : std::string();
}

}  // namespace velmo::net
