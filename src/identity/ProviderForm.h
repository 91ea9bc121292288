#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::identity {

// The application/x-www-form-urlencoded form of fields: "k=v&k2=v2" with the
// keys in ascending byte order (fields of one key keep their order), names and
// values percent-encoded except A-Z a-z 0-9 - _ . ~, and a space as "+".
[[nodiscard]] std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

// One name or value in that encoding.
[[nodiscard]] std::string EscapeFormComponent(std::string_view s);

}  // namespace velmo::identity
