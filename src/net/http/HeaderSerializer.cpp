#include "net/http/HeaderSerializer.h"

#include <charconv>
#include <cstring>

namespace velmo::net {
namespace {

bool hasLineBreak(std::string_view value) {
  return std::memchr(value.data(), '\n', value.size()) != nullptr ||
         std::memchr(value.data(), '\r', value.size()) != nullptr;
}

}  // namespace

void HeaderSerializer::appendChecked(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  if (hasLineBreak(value))
    for (std::size_t i = 0; i < value.size(); ++i)
      if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

void HeaderSerializer::AppendNumber(std::string& out, std::uint64_t v, int base) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, end);
}

void HeaderSerializer::AppendStatusLine(std::string& out, int status, std::string_view reason) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  if (reason.empty()) {
    reason = http::obsolete_reason(static_cast<http::status>(status));
    if (!reason.empty() && reason.front() == '<') reason = {};  // "<unknown-status>"
  }
  if (hasLineBreak(reason)) reason = {};
  out.append(reason);
  out.append("\r\n");
}

void HeaderSerializer::AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!IsToken(name)) return;
  appendChecked(out, name, value);
}

void HeaderSerializer::AppendNumberField(std::string& out, std::string_view name, std::uint64_t n) {
  out.append(name);
  out.append(": ");
  AppendNumber(out, n);
  out.append("\r\n");
}

}  // namespace velmo::net
