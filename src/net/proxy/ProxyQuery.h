#pragma once

#include <string>
#include <string_view>

namespace velmo::net {

// The query a proxy passes on. One that holds a ";" or a malformed
// %-escape is parsed as form parameters and written anew: parameters that do
// not parse (bad escape, or a ";" in the key or value) are dropped, the rest
// written sorted by name (values of one name in their order), keys and values
// escaped with "+" for blanks. Any other query is returned exactly as sent, so
// that a backend sees the same parameters as the proxy would have.
std::string CleanQueryParams(std::string_view rawQuery);

}  // namespace velmo::net
