#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmo::zbserver {

// Lexical cleaning of a file path: runs of "/" and "." elements removed, ".."
// resolved against the element before it (dropped at the root; kept at the
// start of a relative path), no trailing "/"; "." for an empty result.
std::string CleanFilePath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; empty when
// every element is empty.
std::string JoinFilePath(std::initializer_list<std::string_view> elems);

}  // namespace velmo::zbserver
