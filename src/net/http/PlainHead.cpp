#include "net/http/PlainHead.h"

#include <cstring>

namespace velmo::net {
namespace {

// A request target's characters, as Beast reads them: no CTL, SP or DEL.
constexpr std::array<bool, 256> kTargetChars = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0x21; c < 256; ++c) t[c] = c != 0x7f;
  return t;
}();

bool digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.0" or "HTTP/1.1" at p (8 bytes there).
bool version(const char* p, bool& http11) {
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1')) return false;
  http11 = p[7] == '1';
  return true;
}

}  // namespace

const char* PlainHead::FindEnd(const char* data, std::size_t size) {
  if (size < 4) return nullptr;
  const char* last = data + size;
  // Every CRLF CRLF has an LF second: look at each LF in turn.
  for (const char* p = data + 1; p < last;) {
    auto lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(last - p)));
    if (lf == nullptr || last - lf < 3) return nullptr;
    if (lf[-1] == '\r' && lf[1] == '\r' && lf[2] == '\n') return lf + 3;
    p = lf + 1;
  }
  return nullptr;
}

const char* PlainHead::ReadStatusLine(const char* begin, const char* end, int& status, bool& http11,
                                      std::string_view& reason) {
  // "HTTP/1.1 200 " and the CRLFs of the status line and the blank line.
  if (end - begin < 17) return nullptr;
  if (!version(begin, http11) || begin[8] != ' ' || !digit(begin[9]) || !digit(begin[10]) || !digit(begin[11]) ||
      begin[12] != ' ')
    return nullptr;
  status = (begin[9] - '0') * 100 + (begin[10] - '0') * 10 + (begin[11] - '0');
  const char* p = begin + 13;
  while (kValueChars[at(*p)]) ++p;
  if (p[0] != '\r' || p[1] != '\n') return nullptr;
  reason = std::string_view(begin + 13, static_cast<std::size_t>(p - begin - 13));
  return p + 2;
}

const char* PlainHead::ReadRequestLine(const char* begin, const char* end, std::string_view& method,
                                       std::string_view& target, bool& http11) {
  const char* p = begin;
  while (kTokenChars[at(*p)]) ++p;
  if (*p != ' ' || p == begin) return nullptr;
  method = std::string_view(begin, static_cast<std::size_t>(p - begin));
  const char* t = ++p;
  p = skip<0x21>(p, end, kTargetChars);
  // The target's SP, then "HTTP/1.x" CRLF and the blank line's CRLF.
  if (*p != ' ' || p == t || end - p < 13) return nullptr;
  target = std::string_view(t, static_cast<std::size_t>(p - t));
  if (!version(p + 1, http11) || p[9] != '\r' || p[10] != '\n') return nullptr;
  return p + 11;
}

bool PlainHead::connectionTokens(std::string_view value, Framing& framing) {
  // A comma list of tokens; empty elements and anything else are Beast's to judge.
  const char* p = value.data();
  const char* last = p + value.size();
  while (p != last) {
    const char* token = p;
    while (p != last && kTokenChars[at(*p)]) ++p;
    if (p == token) return false;
    const std::string_view t(token, static_cast<std::size_t>(p - token));
    if (named(t, "close")) {
      framing.close = true;
    } else if (named(t, "keep-alive")) {
      framing.keepAlive = true;
    } else if (named(t, "upgrade")) {
      return false;
    }
    while (p != last && ows(*p)) ++p;
    if (p == last) break;
    if (*p++ != ',') return false;
    while (p != last && ows(*p)) ++p;
    if (p == last) return false;
  }
  return true;
}

}  // namespace velmo::net
