#include "net/proxy/RequestScrub.h"

#include <algorithm>

namespace velmo::net {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next piece of a Cookie value, as it stands between its ";"s, and the rest after its ";".
std::string_view nextPiece(std::string_view& rest) {
  const std::size_t semi = rest.find(';');
  std::string_view piece = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  return piece;
}

}  // namespace

RequestScrub::RequestScrub(const std::vector<std::string>& fields, std::vector<std::string> cookies)
    : cookies_(std::move(cookies)) {
  fields_.reserve(fields.size());
  for (const std::string& name : fields) fields_.emplace_back(http::string_to_field(name), name);
}

bool RequestScrub::DropsField(http::field f, std::string_view name) const {
  for (const auto& [constant, text] : fields_) {
    if (constant != f) continue;
    if (constant != http::field::unknown || (text.size() == name.size() && beast::iequals(text, name))) return true;
  }
  return false;
}

RequestScrub::CookieResult RequestScrub::FilterCookies(std::string_view value, std::string& out) const {
  auto dropped = [this](std::string_view piece) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = trimBlanks(piece.substr(0, eq));
    return std::find(cookies_.begin(), cookies_.end(), name) != cookies_.end();
  };
  // The usual value holds none of ours: a search for each name tells (cheaper
  // than taking the value apart), and nothing is copied.
  const bool mentioned = std::any_of(cookies_.begin(), cookies_.end(),
                                     [value](const std::string& n) { return value.find(n) != std::string_view::npos; });
  if (!mentioned) return CookieResult::Keep;
  bool any = false;
  for (std::string_view rest = value; !rest.empty() && !any;) any = dropped(nextPiece(rest));
  if (!any) return CookieResult::Keep;
  // The others go on byte for byte, with the ";" that parted them.
  out.clear();
  for (std::string_view rest = value; !rest.empty();) {
    std::string_view piece = nextPiece(rest);
    if (trimBlanks(piece).empty() || dropped(piece)) continue;
    if (!out.empty()) out.push_back(';');
    out.append(piece);
  }
  const std::string_view kept = trimBlanks(out);
  if (kept.empty()) return CookieResult::Drop;
  if (kept.size() != out.size()) out = std::string(kept);
  return CookieResult::Replace;
}

}  // namespace velmo::net
