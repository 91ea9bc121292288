/*
 * Decides whether a raw query can pass through untouched, and rewrites it if not. CleanQueryParams
 * scans the bytes and copies the query unless it meets a ";" or a broken escape. Only then does
 * reencode split it at "&", decode each key and value, and rebuild the text from a sorted map.
 */
#include "net/proxy/ProxyQuery.h"

#include <map>
#include <optional>
#include <vector>

#include "net/url/Query.h"

namespace velmo::net {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style unescaping: "+" is a blank; a malformed escape fails.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string reencode(std::string_view q) {
  std::map<std::string, std::vector<std::string>> params;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Tested on the raw text, so an escaped "%3B" is kept as data. "a=1;b=2&d=3" gives just "d=3".
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Only the first "=" splits; a key without one gets an empty value and is written back as
    // "k=".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = queryUnescape(k);
    if (!key) continue;
    auto value = queryUnescape(v);
    if (!value) continue;
    params[*key].push_back(std::move(*value));
  }
  std::string out;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      QueryEscape(k, out);
      out.push_back('=');
      QueryEscape(v, out);
    }
  }
  return out;
}

}  // namespace

std::string CleanQueryParams(std::string_view q) {
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] == ';') return reencode(q);
    if (q[i] == '%') {
      // The bounds test comes first so that both digits exist before they are read: "%4" has size
      // 2, and 0 + 2 >= 2 fails it.
      if (i + 2 >= q.size() || hexValue(q[i + 1]) < 0 || hexValue(q[i + 2]) < 0) return reencode(q);
      i += 3;
    } else {
      ++i;
    }
  }
  return std::string(q);
}

}  // namespace velmo::net
