#include "identity/SessionFile.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <utility>

#include "base/Json.h"
#include "base/Strings.h"

namespace velmo::identity {

namespace json = boost::json;

namespace {

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.code == kReplacementChar && r.size == 1) AppendRune(out, kReplacementChar);
    else out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

// Whether key names the field `lower` (ASCII lowercase) regardless of case.
// Unicode folding adds two letters that fold onto ASCII: the Kelvin sign
// (U+212A) onto "k" and the long s (U+017F) onto "s".
bool keyIs(std::string_view key, std::string_view lower) {
  std::size_t i = 0;
  while (!key.empty()) {
    const Rune r = DecodeRune(key);
    key.remove_prefix(r.size);
    char32_t c = r.code;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    else if (c == 0x212A) c = 'k';
    else if (c == 0x017F) c = 's';
    if (i == lower.size() || c != static_cast<unsigned char>(lower[i])) return false;
    ++i;
  }
  return i == lower.size();
}

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// The readers below leave their target unchanged for null, fail for a value
// of the wrong kind.

bool readString(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  const json::string* s = v.if_string();
  if (s == nullptr) return false;
  out = validUTF8(view(*s));
  return true;
}

bool readBool(const json::value& v, bool& out) {
  if (v.is_null()) return true;
  const bool* b = v.if_bool();
  if (b == nullptr) return false;
  out = *b;
  return true;
}

bool readTime(const json::value& v, WallTime& out) {
  if (v.is_null()) return true;
  const json::string* s = v.if_string();
  if (s == nullptr) return false;
  // Any well-formed time counts: one before 1678 has simply ended.
  std::optional<WallTime> t = ParseRFC3339Clamped(view(*s));
  if (!t) return false;
  out = *t;
  return true;
}

bool readUser(const json::value& v, User& u) {
  if (v.is_null()) return true;
  const json::object* o = v.if_object();
  if (o == nullptr) return false;
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    bool ok = true;
    if (keyIs(k, "uid")) ok = readString(kv.value(), u.UID);
    else if (keyIs(k, "name")) ok = readString(kv.value(), u.Name);
    else if (keyIs(k, "email")) ok = readString(kv.value(), u.Email);
    else if (keyIs(k, "admin")) ok = readBool(kv.value(), u.Admin);
    if (!ok) return false;
  }
  return true;
}

bool readSession(const json::value& v, Session& s) {
  if (v.is_null()) return true;
  const json::object* o = v.if_object();
  if (o == nullptr) return false;
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    bool ok = true;
    if (keyIs(k, "token")) ok = readString(kv.value(), s.Token);
    else if (keyIs(k, "user")) ok = readUser(kv.value(), s.User);
    else if (keyIs(k, "expires")) ok = readTime(kv.value(), s.Expires);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string EncodeSessionFile(const SessionMap& sessions) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [token, s] : sessions) {
    w.Key(token).BeginObject().Key("Token").String(s.Token).Key("User");
    s.User.WriteJson(w);
    w.Key("Expires").String(FormatRFC3339Local(s.Expires, true)).EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::optional<SessionMap> DecodeSessionFile(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = 10000;         // unknown members may nest deeply
  opt.allow_invalid_utf8 = true;  // bad bytes become U+FFFD instead of failing the whole file
  boost::system::error_code ec;
  const json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec) return std::nullopt;

  SessionMap out;
  if (v.is_null()) return out;
  const json::object* top = v.if_object();
  if (top == nullptr) return std::nullopt;
  for (const auto& kv : *top) {
    Session s;
    if (!readSession(kv.value(), s)) return std::nullopt;
    out.insert_or_assign(validUTF8(kv.key()), std::move(s));
  }
  return out;
}

}  // namespace velmo::identity
