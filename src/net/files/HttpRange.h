#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"

namespace velmo::net {

// One byte range of a resource of known size.
struct HttpRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes 0-99/1234", for Content-Range.
  [[nodiscard]] std::string ContentRange(std::int64_t size) const;
};

// No range of a syntactically valid Range header overlaps the resource: the
// answer is 416 with "Content-Range: bytes */<size>".
extern const Error ErrNoOverlap;

// Reads a Range header value against a resource of size bytes. Ranges that
// start beyond the end are dropped, ends beyond it are cut to it, a suffix
// range ("-500") takes the last bytes. An empty result means: send the whole
// resource (no header, another unit than "bytes", or "bytes=" without entries).
// Fails with ErrNoOverlap when ranges were given and none overlaps, and with
// another error when the header is malformed.
Result<std::vector<HttpRange>> ParseRange(std::string_view header, std::int64_t size);

}  // namespace velmo::net
