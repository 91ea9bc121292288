/*
 * Builds status lines and header fields as bytes, either appended to a string or written straight
 * into a buffer sized beforehand. Both ways of writing a checked field end in PutField, so line
 * breaks are treated alike. Standard status lines come from a table filled on first use.
 */
#include "net/http/HeaderSerializer.h"

#include <array>
#include <charconv>
#include <cstring>

namespace velmo::net {
namespace {

bool hasLineBreak(std::string_view value) {
  if (value.empty()) return false;  // an empty view may have no data pointer to search from
  return std::memchr(value.data(), '\n', value.size()) != nullptr ||
         std::memchr(value.data(), '\r', value.size()) != nullptr;
}

// Copies n bytes, line breaks made blanks, in one pass that vectorises.
void copyClean(char* __restrict out, const char* __restrict in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = in[i];
    out[i] = (c == '\r' || c == '\n') ? ' ' : c;
  }
}

}  // namespace

// p needs room for FieldSize(name, value) bytes; exactly that many are written, with no
// terminating zero.
char* HeaderSerializer::PutField(char* p, std::string_view name, std::string_view value, bool clean) {
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  if (clean) {
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
  } else {
    copyClean(p, value.data(), value.size());
  }
  p += value.size();
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

void HeaderSerializer::appendChecked(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  // Sized once, then filled in place. The 4 extra bytes in FieldSize are the colon, the blank and
  // the CR LF, so FieldSize and PutField must change together.
  out.resize(at + FieldSize(name, value));
  PutField(out.data() + at, name, value);
}

void HeaderSerializer::AppendNumber(std::string& out, std::uint64_t v, int base) {
  // Enough for the largest 64-bit value: 20 digits in base 10, 16 in base 16.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, end);
}

namespace {

std::string statusLine(int status, std::string_view reason) {
  std::string out = "HTTP/1.1 ";
  HeaderSerializer::AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  if (reason.empty()) {
    reason = http::obsolete_reason(static_cast<http::status>(status));
    if (!reason.empty() && reason.front() == '<') reason = {};  // "<unknown-status>"
  }
  // A reason with a line break is dropped whole, not cleaned as field values are; the line then
  // ends after the blank behind the status.
  if (hasLineBreak(reason)) reason = {};
  out.append(reason);
  out.append("\r\n");
  return out;
}

}  // namespace

std::string_view HeaderSerializer::StatusLine(int status) {
  // Every answer starts with one of these: made once, not per answer.
  static const auto* lines = [] {
    auto* t = new std::array<std::string, 1000>;  // never freed: answers may go out during exit
    // Indexed by the status itself, so entries 0 to 99 stay empty. The strings don't change
    // afterwards, which keeps the views handed out valid.
    for (int s = 100; s < 1000; ++s) (*t)[static_cast<std::size_t>(s)] = statusLine(s, {});
    return t;
  }();
  if (status < 100 || status > 999) return {};
  return (*lines)[static_cast<std::size_t>(status)];
}

void HeaderSerializer::AppendStatusLine(std::string& out, int status, std::string_view reason) {
  // Only a standard line can come from the table; a reason of the caller's own or a status outside
  // 100 to 999 is built afresh.
  if (reason.empty() && status >= 100 && status <= 999) {
    out.append(StatusLine(status));
    return;
  }
  out.append(statusLine(status, reason));
}

void HeaderSerializer::AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!IsToken(name)) return;
  appendChecked(out, name, value);
}

void HeaderSerializer::AppendNumberField(std::string& out, std::string_view name, std::uint64_t n) {
  // The name goes out without the token check of AppendField, so callers must pass a valid one.
  out.append(name);
  out.append(": ");
  AppendNumber(out, n);
  out.append("\r\n");
}

}  // namespace velmo::net
