/*
 * Builds JSON text by appending to one string, with a single flag deciding where commas go. A
 * finished value or a closed container raises the flag; the next value, key or opening bracket
 * passes through beforeValue, which writes the comma and lowers the flag again. Keys and string
 * values go through AppendJsonString, which looks at ASCII byte by byte and decodes everything
 * else as UTF-8.
 */
#include "base/Json.h"

#include <utility>

#include "base/Strings.h"

namespace velmo {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // A genuine U+FFFD in the input has size 3, so only size 1 marks an invalid byte.
    if (r.code == kReplacementChar && r.size == 1) {
      out += "\\ufffd";
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

void JsonWriter::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  // This leaves the flag down, so the first member gets no comma.
  beforeValue();
  out_.push_back('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed object, even an empty one, now counts as a completed value of the level around it.
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendJsonString(out_, name);
  // The flag stays down after the colon, so the member's value follows without a comma.
  out_.push_back(':');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::StringMap(const std::map<std::string, std::string>& members) {
  // std::map orders std::string keys like memcmp: byte order.
  BeginObject();
  for (const auto& [k, v] : members) Key(k).String(v);
  return EndObject();
}

std::string JsonWriter::Take() {
  // Without this, text written after Take could start with a comma.
  needComma_ = false;
  return std::exchange(out_, std::string());
}

}  // namespace velmo
