/*
 * Turns the handover state into one line of JSON and back. The encoder writes an array of backends
 * plus the sessions as a single string in the session file's own format, nested inside the JSON.
 * The decoder checks every member before using it and gives up at the first fault, so a caller
 * gets a whole state or an error, not part of one. Both functions must agree on the member names
 * and on idle time as an integer count.
 */
#include "app/HandoverState.h"

#include <boost/json.hpp>

#include "identity/SessionFile.h"

namespace velmo {
namespace json = boost::json;

namespace {

// The member key of o; null when o is null or has none.
const json::value* member(const json::object* o, const char* key) { return o ? o->if_contains(key) : nullptr; }

}  // namespace

std::string EncodeHandover(const HandoverState& st) {
  json::array backends;
  for (const auto& [uid, h] : st.backends) {
    backends.push_back(json::object{{"uid", uid},
                                    {"addr", h.addr},
                                    {"pid", h.pid},
                                    {"pgid", h.pgid},
                                    {"token", h.token},
                                    {"idle_ns", h.idle.count()}});
  }
  // Without sessions the string is left empty rather than encoded; the decoder takes an empty
  // string as no sessions and skips the session parser.
  json::object root{{"backends", std::move(backends)},
                    {"sessions", st.sessions.empty() ? std::string() : identity::EncodeSessionFile(st.sessions)}};
  // The serializer escapes control characters, so the line holds no line feed.
  return json::serialize(root);
}

Result<HandoverState> DecodeHandover(std::string_view line) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // uids are bytes as the resolver gave them
  json::error_code ec;
  json::value v = json::parse(json::string_view(line.data(), line.size()), ec, {}, opts);
  if (ec) return Error::New("handover: not JSON: " + ec.message());
  const json::object* root = v.if_object();
  // A missing member and one of the wrong type both end as null here, so a single check covers
  // them. When the root is no object, member() passes the null on.
  const json::array* backends = member(root, "backends") ? member(root, "backends")->if_array() : nullptr;
  const json::string* sessions = member(root, "sessions") ? member(root, "sessions")->if_string() : nullptr;
  if (!backends || !sessions) return Error::New("handover: no backends or sessions");

  HandoverState st;
  for (const json::value& b : *backends) {
    const json::object* o = b.if_object();
    // If b is not an object, o is null and every lookup gives null, so the check below refuses the
    // entry. A number written with a fraction or an exponent, such as 1.5, is parsed as a double
    // and is refused too.
    auto text = [&](const char* key) { return member(o, key) ? member(o, key)->if_string() : nullptr; };
    auto number = [&](const char* key) { return member(o, key) ? member(o, key)->if_int64() : nullptr; };
    const json::string *uid = text("uid"), *addr = text("addr"), *token = text("token");
    const std::int64_t *pid = number("pid"), *pgid = number("pgid"), *idle = number("idle_ns");
    // Zero and negative pids are refused because kill() takes them to mean process groups rather
    // than one process.
    if (!uid || !addr || !token || !pid || !pgid || !idle || *pid <= 0)
      return Error::New("handover: a backend without uid, addr, token, pid, pgid or idle_ns");
    zbserver::Handoff h;
    h.addr = std::string(*addr);
    h.pid = static_cast<pid_t>(*pid);
    h.pgid = static_cast<pid_t>(*pgid);
    h.token = std::string(*token);
    h.idle = Duration(*idle);
    // Entries keep the order of the array, and a uid that appears twice gives two entries.
    st.backends.emplace_back(std::string(*uid), std::move(h));
  }
  if (!sessions->empty()) {
    std::optional<identity::SessionMap> m = identity::DecodeSessionFile(std::string_view(*sessions));
    if (!m) return Error::New("handover: sessions unreadable");
    st.sessions = std::move(*m);
  }
  return st;
}

}  // namespace velmo
