#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "identity/Session.h"

namespace velmo::identity {

// The session file: one compact JSON object with a member per session, named
// by its token, in byte order of the tokens:
//   {"<token>":{"Token":"<token>","User":{"uid":...},"Expires":"<RFC 3339>"},...}
// "User" is the JSON form of User; "Expires" is RFC 3339 in the local time
// zone with its offset ("Z" at offset zero) and a fraction of up to nine
// digits without trailing zeros (none when the sub-second part is zero).
[[nodiscard]] std::string EncodeSessionFile(const SessionMap& sessions);

// Reads a session file, leniently: members in any order, keys matched without
// regard to case, unknown keys ignored, any RFC 3339 time in "Expires", null
// for any value meaning "not given" (a session without "Expires" has the zero
// time), and the text null reads as no sessions. Every session comes under its
// member name, whatever its "Token" says. nullopt when the text is not JSON
// or not of this shape: then none of it counts.
[[nodiscard]] std::optional<SessionMap> DecodeSessionFile(std::string_view text);

}  // namespace velmo::identity
