#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::net {

// Appends s escaped as a form value: unreserved characters as they are, a
// blank as "+", every other byte as %XX.
void QueryEscape(std::string_view s, std::string& out);

// The first value of the query parameter name in a raw query (without "?"),
// decoded as a form ("+" is a blank); empty when absent or unparsable.
std::string QueryValue(std::string_view rawQuery, std::string_view name);

// Encodes pairs as application/x-www-form-urlencoded, sorted by key (stable
// for equal keys): names and values percent-encoded, a blank as "+".
std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace velmo::net
