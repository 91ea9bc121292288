/*
 * Turns a tunnel notice into JSON text and back. The byte strings for the two directions travel as
 * hex, since JSON strings are no place for arbitrary bytes. Encoder and decoder must agree on the
 * six keys and on the expiry's unit.
 */
#include "app/TunnelNotice.h"

#include <boost/json.hpp>

#include "base/Crypto.h"

namespace velmo {
namespace json = boost::json;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or a non-hex character gives nullopt; empty input gives an empty string, which is a
// valid result.
std::optional<std::string> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 and 10, and 4 << 4 | 10 is 74, the byte 'J'.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string EncodeTunnelNotice(const TunnelNotice& n) {
  // Sent as an integer count of nanoseconds since the epoch, so no floating-point rounding occurs.
  const auto expires =
      std::chrono::duration_cast<std::chrono::nanoseconds>(n.session.expires.time_since_epoch()).count();
  json::object o{{"id", n.id},
                 {"uid", n.uid},
                 {"session", n.session.id},
                 {"expires_ns", static_cast<std::int64_t>(expires)},
                 {"to_upstream", HexEncode(n.toUpstream)},
                 {"to_client", HexEncode(n.toClient)}};
  return json::serialize(o);
}

Result<TunnelNotice> DecodeTunnelNotice(std::string_view line) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // uids are bytes as the resolver gave them
  json::error_code ec;
  json::value v = json::parse(json::string_view(line.data(), line.size()), ec, {}, opts);
  if (ec) return Error::New("tunnel: not JSON: " + ec.message());
  const json::object* o = v.if_object();
  // When the JSON is not an object, o is null and each lookup yields null, so that case ends in
  // the same error as a missing key.
  auto text = [&](const char* key) -> const json::string* {
    const json::value* m = o ? o->if_contains(key) : nullptr;
    return m ? m->if_string() : nullptr;
  };
  const json::value* exp = o ? o->if_contains("expires_ns") : nullptr;
  const std::int64_t* expires = exp ? exp->if_int64() : nullptr;
  const json::string *id = text("id"), *uid = text("uid"), *session = text("session"), *up = text("to_upstream"),
                     *down = text("to_client");
  // These are pointer tests: a missing key and a wrong type both fail, but an empty string passes.
  if (!id || !uid || !session || !up || !down || !expires)
    return Error::New("tunnel: without id, uid, session, expires_ns, to_upstream or to_client");
  std::optional<std::string> toUpstream = hexDecode(std::string_view(*up));
  std::optional<std::string> toClient = hexDecode(std::string_view(*down));
  if (!toUpstream || !toClient) return Error::New("tunnel: bytes not in hex");
  TunnelNotice n;
  n.id = std::string(*id);
  n.uid = std::string(*uid);
  n.session.id = std::string(*session);
  // The cast truncates to the clock's own tick if that is coarser than a nanosecond.
  n.session.expires = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*expires)));
  n.toUpstream = std::move(*toUpstream);
  n.toClient = std::move(*toClient);
  return n;
}

}  // namespace velmo
