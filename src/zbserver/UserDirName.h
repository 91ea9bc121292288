#pragma once

#include <string>
#include <string_view>

namespace velmo::zbserver {

// The name of a uid's directory below "<data root>/users".
//
// A uid of at most 255 bytes made only of a-z A-Z 0-9 "_" "." "-" (and not "."
// or "..") is its own name, so existing directories stay valid. Any other uid
// gets its plain name (every other character, counted as a UTF-8 character or
// an invalid byte, becomes one "_"; "." and ".." become "_" and "__"), cut to
// its first 222 bytes, followed by "~" and the first 32 hex digits (128 bits)
// of the SHA-256 of the whole uid; the empty uid is treated the same way. A
// name is thus never longer than 255 bytes, the limit of a directory entry. The plain name alone is not one-to-one ("a b" and
// "a/b" both give "a_b"); the hash keeps such uids apart, long enough that
// nobody can craft a uid landing in another user's directory, and "~" lies
// outside the kept characters, so a derived name can never be the name of a
// uid that is kept as it is.
[[nodiscard]] std::string userDirName(std::string_view uid);

}  // namespace velmo::zbserver
