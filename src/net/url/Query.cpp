/*
 * Converts between raw text and form-style query text. FormEncode writes sorted pairs through
 * QueryEscape, while QueryValue goes the other way and lets Boost.URL parse and decode.
 */
#include "net/url/Query.h"

#include <algorithm>

#include <boost/url/parse_query.hpp>

namespace velmo::net {

void QueryEscape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Unsigned, because a negative char would shift to a negative index into kHex; byte 0xE9 gives
    // 14 and 9, hence "%E9".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string QueryValue(std::string_view rawQuery, std::string_view name) {
  auto params = boost::urls::parse_query(rawQuery);
  if (!params) return {};
  const boost::urls::encoding_opts form(/*space_as_plus=*/true);
  for (const auto& p : *params) {
    // Keys are compared decoded, so "a%62=1" matches "ab"; a key without "=" gives an empty
    // string, just like a missing one.
    if (p.key.decode(form) == name) return p.has_value ? p.value.decode(form) : std::string();
  }
  return {};
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Empty only before the first pair, since each pair writes at least "=".
    if (!out.empty()) out.push_back('&');
    QueryEscape(k, out);
    out.push_back('=');
    QueryEscape(v, out);
  }
  return out;
}

}  // namespace velmo::net
