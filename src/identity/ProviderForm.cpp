/*
 * Builds a form body from name and value pairs: the fields are sorted by name, then each name and
 * value is escaped on its own, so the bare "=" and "&" in the result are separators.
 */
#include "identity/ProviderForm.h"

#include <algorithm>

namespace velmo::identity {

std::string EscapeFormComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A plain char may be negative above 0x7F, and c >> 4 would then index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += EscapeFormComponent(name);
    out += '=';
    out += EscapeFormComponent(value);
  }
  return out;
}

}  // namespace velmo::identity
