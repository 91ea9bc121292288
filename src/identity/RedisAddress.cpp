/*
 * Converts between the text form of a redis address and its parts. Parse narrows a view from the
 * outside in: scheme, user part, database, then host and port, returning at the first part that
 * does not fit. Parts the text leaves out keep the defaults of the struct. Redacted builds the
 * text again without the user part.
 */
#include "identity/RedisAddress.h"

#include <charconv>

namespace velmo::identity {
namespace {

constexpr std::string_view kScheme = "redis://";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "+" stays a plus here, unlike in form encoding.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: "%4" has size 2, so at i = 0 the test 2 >= 2 fails it, while
    // "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= s.size()) return Error::New("VELMO_SESSIONS_REDIS: bad percent escape");
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::New("VELMO_SESSIONS_REDIS: bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Writes out only on success. The end check refuses trailing text such as "6379x", and a number
// too large for int comes back as an error in ec.
bool parseInt(std::string_view s, int min, int max, int& out) {
  if (s.empty()) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

std::string RedisAddress::Redacted() const {
  // Parse stores an IPv6 host without its brackets; they go back on here, or its colons would run
  // into the port's.
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return std::string(kScheme) + host + ":" + std::to_string(Port) + "/" + std::to_string(DB);
}

Result<RedisAddress> RedisAddress::Parse(std::string_view url) {
  if (url.substr(0, kScheme.size()) != kScheme) return Error::New("VELMO_SESSIONS_REDIS: not a redis:// address");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;
  // The password may hold '/', so the user part ends at the last '@'.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo;
    std::string_view password;
    // The first colon divides, so later ones belong to the password. Without a colon the whole
    // part is the user and the password stays empty.
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    }
    // Decoding comes after the split, so a "%3A" in the user name becomes a colon without ending
    // the name.
    Result<std::string> u = percentDecode(user);
    if (!u) return u.error();
    Result<std::string> p = percentDecode(password);
    if (!p) return p.error();
    a.User = std::move(*u);
    a.Password = std::move(*p);
  }
  std::string_view hostport = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    std::string_view db = rest.substr(slash + 1);
    // A bare trailing slash is allowed and leaves DB at 0.
    if (!db.empty() && !parseInt(db, 0, 1 << 20, a.DB)) return Error::New("VELMO_SESSIONS_REDIS: bad database number");
  }
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return Error::New("VELMO_SESSIONS_REDIS: bad host");
    // For "[::1]:6380" close is 4, so the host is the 3 characters "::1" and after is ":6380".
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("VELMO_SESSIONS_REDIS: bad host");
      port = after.substr(1);
      if (port.empty()) return Error::New("VELMO_SESSIONS_REDIS: bad port");
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (port.empty()) return Error::New("VELMO_SESSIONS_REDIS: bad port");
  }
  if (host.empty()) return Error::New("VELMO_SESSIONS_REDIS: no host");
  // An empty port means here that no colon was given, since "host:" has already failed above; Port
  // then stays 6379.
  if (!port.empty() && !parseInt(port, 1, 65535, a.Port)) return Error::New("VELMO_SESSIONS_REDIS: bad port");
  a.Host = std::string(host);
  return a;
}

}  // namespace velmo::identity
