/*
 * Decodes, encodes, trims, compares and escapes text held as UTF-8 bytes, keeping no state between
 * calls. TrimSpace and LogSafe step through their input by the size DecodeRune returns, which is
 * at least 1 even for bad bytes, so their loops always advance. The ASCII case helpers go byte by
 * byte instead and leave multi-byte characters untouched.
 */
#include "base/Strings.h"

#include <fmt/format.h>

#include <cstdint>

namespace velmo {

namespace {

constexpr bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  const Rune bad{kReplacementChar, 1};
  if (s.empty()) return bad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Lead byte: length and the allowed range of the second byte (which rules
  // out overlong forms, surrogates and values above U+10FFFF).
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which fit in one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    // E0 9F BF would be U+07FF, which fits in two bytes, and ED A0 80 would be the surrogate
    // U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // Must come before s[1] is read. A cut-off sequence gives up only its first byte.
  if (s.size() < n) return bad;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return bad;
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isCont(b)) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  return {c, n};
}

void AppendRune(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so a bad value comes out as the three bytes EF BF BD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s.substr(begin));
    if (!IsSpace(r.code)) break;
    begin += r.size;
  }
  // Walk forward rather than decoding backwards: the end is the end of the
  // last character that is not white space.
  std::size_t end = begin;
  // For " a b " begin is 1 and end moves to 2, then 4, giving "a b". If all is white space, begin
  // is already s.size() and the result is empty.
  for (std::size_t i = begin; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    i += r.size;
    if (!IsSpace(r.code)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII never changes the length, and equal sizes keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string LogSafe(std::string_view s) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; };
  std::size_t i = 0;
  while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  s.remove_prefix(i);
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (plain(c)) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    std::string_view bytes = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // Doubling the backslash keeps a typed "\n" distinct from an escaped newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80 || (r.code == kReplacementChar && r.size == 1)) {
      out += fmt::format("\\x{:02x}", c);  // other ASCII controls, bytes that are not UTF-8
    } else if (r.code < 0xa0 || r.code == 0x2028 || r.code == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r.code));
    } else {
      out += bytes;
    }
  }
  return out;
}

}  // namespace velmo
