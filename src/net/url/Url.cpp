#include "net/url/Url.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "net/http/Request.h"

namespace velmo::net {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Bytes that stand for themselves in a path: the unreserved ones and the
// sub-delimiters a path keeps as they are. One lookup per byte: every
// request's path goes through this.
constexpr std::array<bool, 256> kPathPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = isUnreserved(static_cast<unsigned char>(c));
  for (char c : std::string_view("$&+,/:;=@")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Whether a byte must be escaped in a path.
bool shouldEscape(unsigned char c) { return !kPathPlain[c]; }

}  // namespace

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Error::New(fmt::format("invalid URL escape \"{}\"", bad));
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string PathEscape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool ValidEncodedPath(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']':
        break;
      case '%':
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
        break;
      default:
        if (shouldEscape(c)) return false;
    }
  }
  return true;
}

bool IsPlainPath(std::string_view s) {
  // No early exit: paths are short, and a plain one is read to its end anyway.
  bool plain = true;
  for (char c : s) plain &= kPathPlain[static_cast<unsigned char>(c)];
  return plain;
}

Result<SplitPath> ParseEscapedPath(std::string_view escaped) {
  auto decoded = PathUnescape(escaped);
  if (!decoded) return decoded.error();
  SplitPath out;
  out.path = std::move(*decoded);
  // Compared with what EscapedPath writes for the bare path: "%2A" decodes to
  // "*", which would otherwise go on as the asterisk form, a request about the
  // server as a whole rather than about a path.
  if (EscapedPath(out.path, {}) != escaped) out.rawPath = std::string(escaped);
  return out;
}

std::string EscapedPath(std::string_view path, std::string_view rawPath) {
  // The usual path: nothing in it to escape, and no escaped form of its own.
  if (rawPath.empty() && IsPlainPath(path)) return std::string(path);
  if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
    auto decoded = PathUnescape(rawPath);
    if (decoded && *decoded == path) return std::string(rawPath);
  }
  if (path == "*") return "*";
  return PathEscape(path);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  in.reserve(p.size() + 1);
  if (p.front() != '/') in.push_back('/');
  in.append(p);
  bool trailing = in.size() > 1 && in.back() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = in;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::string Request::EscapedPath() const { return net::EscapedPath(path, rawPath); }

}  // namespace velmo::net
