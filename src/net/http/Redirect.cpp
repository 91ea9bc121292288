/*
 * Answers with a redirect, plus a one-line HTML link for a GET whose handler chose no
 * Content-Type. The headers are set before WriteHeader, since they may change only until the
 * status is written. The link reuses the percent-escaped location, escaped once more for HTML.
 */
#include "net/http/Redirect.h"

#include <string>

#include "net/http/HtmlEscape.h"

namespace velmo::net {
namespace {

std::string hexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Space and DEL are escaped too, but '%' is not, so escapes already present survive: byte 0xC3
    // becomes "%C3", while "%2F" stays.
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

Task<void> Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  Headers& h = w.Header();
  // Must be read before the default type is set below, or the body would always be skipped.
  bool hadType = h.find(http::field::content_type) != h.end();
  std::string loc = hexEscapeNonAscii(location);
  h.set(http::field::location, loc);
  bool get = r.method == "GET";
  if (!hadType && (get || r.method == "HEAD")) h.set(http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (hadType || !get) co_return;
  std::string body = "<a href=\"";
  body += HtmlEscape(loc);
  body += "\">";
  body += StatusText(status);
  body += "</a>.\n";
  (void)co_await w.Write(body);  // a client that went away is not our concern here
}

std::string_view StatusText(int status) {
  if (status < 0 || status > 999) return {};
  std::string_view text = http::obsolete_reason(static_cast<http::status>(status));
  return text == "<unknown-status>" ? std::string_view() : text;
}

}  // namespace velmo::net
