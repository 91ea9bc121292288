#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::net {

// A time as HTTP writes it (IMF-fixdate, always GMT), whole seconds:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point t);

// Reads the three date forms HTTP accepts: IMF-fixdate, the obsolete RFC 850
// form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// The day name is not checked against the date. nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);

}  // namespace velmo::net
