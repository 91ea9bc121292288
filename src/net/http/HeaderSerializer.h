#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/Asio.h"
#include "net/http/Headers.h"
#include "net/http/HttpToken.h"

namespace velmo::net {

// The one serializer of an answer's status line and header fields, for every
// answer the server writes: the response writer's, the raw error answers sent
// before there is a request to answer, the interim "100 Continue" and the
// proxied protocol switch. Same rules everywhere: field names that are not
// tokens are dropped, line breaks inside a value become blanks (no handler
// can start a field, or a body, of its own).
class HeaderSerializer {
 public:
  // "HTTP/1.1 <status> <reason>\r\n"; the standard reason when reason is empty.
  static void AppendStatusLine(std::string& out, int status, std::string_view reason = {});
  // "Name: value\r\n", or nothing for a name that is not a token.
  static void AppendField(std::string& out, std::string_view name, std::string_view value);
  // A field of a header set; known fields skip the name check.
  static void AppendField(std::string& out, const Headers::value_type& f) {
    if (ValidName(f)) appendChecked(out, f.name_string(), f.value());
  }
  // "Name: <n>\r\n".
  static void AppendNumberField(std::string& out, std::string_view name, std::uint64_t n);
  // Whether the field's name may go out.
  static bool ValidName(const Headers::value_type& f) {
    return f.name() != http::field::unknown || IsToken(f.name_string());
  }
  // The blank line that ends the header.
  static void AppendEnd(std::string& out) { out.append("\r\n"); }
  static void AppendNumber(std::string& out, std::uint64_t v, int base = 10);

  // For writers that size the whole header first and then fill it in one
  // pass: the bytes "name: value\r\n" takes, and the writing of it at p
  // (line breaks in the value made blanks), which returns the end.
  static std::size_t FieldSize(std::string_view name, std::string_view value) {
    return name.size() + value.size() + 4;
  }
  // clean: the value is known to hold no line break (Headers::Field::clean).
  static char* PutField(char* p, std::string_view name, std::string_view value, bool clean = false);
  // The status line AppendStatusLine writes without a reason of its own.
  static std::string_view StatusLine(int status);

 private:
  // Appends "name: value\r\n", line breaks in the value made blanks.
  static void appendChecked(std::string& out, std::string_view name, std::string_view value);
};

}  // namespace velmo::net
