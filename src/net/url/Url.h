#pragma once

#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmo::net {

// Decodes %XX escapes in a path ("+" stays "+"). Fails on a malformed escape
// with the text `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view escaped);

// The standard escaping of a decoded path: keeps unreserved characters and
// "$&+,/:;=@", escapes everything else as %XX (upper-case hex).
std::string PathEscape(std::string_view path);

// Whether s is a valid escaped form of some path (only characters allowed in a
// path, "%" followed by two hex digits where it appears).
bool ValidEncodedPath(std::string_view s);

// Whether s is its own standard escaping with nothing to decode: a path as
// sent that is already both the decoded path and its escaped form.
bool IsPlainPath(std::string_view s);

// Splits a request path as sent into (decoded path, raw path). The raw path is
// the text as sent when it differs from EscapedPath(decoded, ""), else empty,
// so that EscapedPath gives back every valid escaping exactly as sent.
struct SplitPath {
  std::string path;
  std::string rawPath;
};
Result<SplitPath> ParseEscapedPath(std::string_view escaped);

// The escaped form of a (path, rawPath) pair: rawPath when it is a valid
// escaping of path, else PathEscape(path).
std::string EscapedPath(std::string_view path, std::string_view rawPath);

// Lexically cleans a path: resolves "." and "..", collapses runs of "/",
// keeps a trailing "/", always returns a rooted path ("" gives "/").
std::string CleanPath(std::string_view path);

}  // namespace velmo::net
