#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace velmo::identity {

// Reads the listed string members of the JSON object in body, one result per
// key in the order given, "" for an absent one. Keys match without regard to
// ASCII case; a member whose value is null counts as absent; of several
// matching members the last one counts; other members are skipped. A body that
// is null as a whole reads as an empty object.
//
// Errors (texts of this decoder, shown to the browser by the login callback):
// a body that is not JSON ("json: <reason> at byte N"), a body that is neither
// an object nor null, or a listed member that holds another kind of value
// (`json: "sub" is a number, not a string`).
[[nodiscard]] Result<std::vector<std::string>> DecodeStringMembers(std::string_view body,
                                                                   std::initializer_list<std::string_view> keys);

}  // namespace velmo::identity
