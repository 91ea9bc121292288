#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velmo {

// Appends s as a JSON string literal, quotes included. The encoding is safe
// to embed in HTML: '"' and '\' are escaped, \n \r \t use their short forms,
// other control characters \u00XX, '<' '>' '&' become \u003c \u003e \u0026,
// U+2028 and U+2029 become \u2028 \u2029, and every byte that is not part of
// valid UTF-8 becomes \ufffd. Other non-ASCII text is written as is.
void AppendJsonString(std::string& out, std::string_view s);

// s as a JSON string literal (see AppendJsonString).
[[nodiscard]] std::string JsonQuote(std::string_view s);

// Writes compact JSON (no blanks) and places the commas. Members come out in
// the order the caller writes them; for an object built from a map use
// StringMap, which lists the keys in byte order. The writer does not check
// that calls nest correctly.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // A member name; the next call writes its value.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already encoded JSON, written unchanged as one value.
  JsonWriter& Raw(std::string_view json);
  // An object of string members, keys in byte order.
  JsonWriter& StringMap(const std::map<std::string, std::string>& members);

  [[nodiscard]] const std::string& str() const { return out_; }
  // The text written so far; the writer is left empty.
  [[nodiscard]] std::string Take();

 private:
  void beforeValue();

  std::string out_;
  bool needComma_ = false;  // a value was just completed at the current level
};

}  // namespace velmo
