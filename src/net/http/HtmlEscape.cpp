/*
 * Builds the escaped copy in one pass, byte by byte, so an ampersand it has just written is never
 * escaped again.
 */
#include "net/http/HtmlEscape.h"

namespace velmo::net {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace velmo::net
