/*
 * Turns a Range header value into start/length pairs cut to the resource's size, and formats a
 * pair for Content-Range. ParseRange walks the comma-separated entries: one malformed entry fails
 * the whole header, while an entry that misses the resource is only noted and matters only if no
 * other entry fits.
 */
#include "net/files/HttpRange.h"

#include <fmt/format.h>

#include <limits>

namespace velmo::net {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only (no sign, no blanks); -1 when malformed or too large.
std::int64_t number(std::string_view s) {
  if (s.empty()) return -1;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    // Tested before multiplying, so v * 10 plus the digit can't overflow.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

const Error ErrNoOverlap = Error::New("invalid range: failed to overlap");

std::string HttpRange::ContentRange(std::int64_t size) const {
  // The last position is inclusive: start 0 and length 100 give "0-99". ParseRange yields no zero
  // length, which would put the end before the start.
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

Result<std::vector<HttpRange>> ParseRange(std::string_view header, std::int64_t size) {
  std::vector<HttpRange> ranges;
  header = trim(header);
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  // Another unit is not ours to refuse: the whole resource goes out.
  if (!header.starts_with(kUnit)) return ranges;
  bool noOverlap = false;
  std::string_view rest = header.substr(kUnit.size());
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    // Empty entries, as in "0-1,,5-6", are skipped.
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return Error::New("invalid range");
      std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
      HttpRange r;
      if (first.empty()) {
        // The last n bytes.
        std::int64_t n = number(last);
        if (n < 0) return Error::New("invalid range");
        if (n == 0 || size == 0) {
          noOverlap = true;
        } else {
          // "-500" of 200 bytes becomes start 0, length 200.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          ranges.push_back(r);
        }
      } else {
        std::int64_t from = number(first);
        if (from < 0) return Error::New("invalid range");
        std::int64_t to = size - 1;
        if (!last.empty()) {
          to = number(last);
          // Compared as sent, before the cut to size, so "500-400" is malformed whatever the size.
          if (to < 0 || to < from) return Error::New("invalid range");
          if (to >= size) to = size - 1;
        }
        // Must come before the length is worked out: "2000-3000" of 1234 bytes has had its end cut
        // to 1233, below its start.
        if (from >= size) {
          noOverlap = true;
        } else {
          r.start = from;
          r.length = to - from + 1;
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return ErrNoOverlap;
  return ranges;
}

}  // namespace velmo::net
