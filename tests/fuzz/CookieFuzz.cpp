// The Cookie header. Properties: FirstCookie finds what a plain reading of the
// fields finds (every "name=value" pair, split at ";", blanks trimmed, the
// first match wins, one pair of surrounding quotes removed); a cookie written
// with Cookie::String and sent back is found with its value.
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "net/http/Cookie.h"

namespace {

using namespace velmo::net;
using velmo::fuzz::Show;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// All cookies of all Cookie fields, in order.
std::vector<std::pair<std::string, std::string>> allCookies(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : lines) {
    std::string part;
    auto flush = [&] {
      std::string_view p = trim(part);
      const std::size_t eq = p.find('=');
      if (eq != std::string_view::npos) {
        std::string_view v = trim(p.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        out.emplace_back(std::string(trim(p.substr(0, eq))), std::string(v));
      }
      part.clear();
    };
    for (char c : line) {
      if (c == ';') flush();
      else part.push_back(c);
    }
    flush();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = velmo::fuzz::Text(data, size);
  // The first line is the name asked for; each further line one Cookie field.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = in.find('\n', start);
    lines.emplace_back(in.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const std::string name = lines.front();
  lines.erase(lines.begin());

  Request r;
  for (const std::string& l : lines) r.header.insert(http::field::cookie, l);
  r.header.insert(http::field::user_agent, "fuzz");  // other fields are not read
  const std::optional<std::string> got = FirstCookie(r, name);
  std::optional<std::string> want;
  for (const auto& [k, v] : allCookies(lines)) {
    if (k == name) {
      want = v;
      break;
    }
  }
  FUZZ_CHECK(got == want, "FirstCookie({}) = {}, expected {}", Show(name), got ? Show(*got) : "none",
             want ? Show(*want) : "none");

  // A value without ";" and blanks at its ends, under a name that is a token, comes back as written.
  const std::string value = lines.empty() ? std::string() : lines.front();
  const bool tokenName = !name.empty() && name != "other" && name.find_first_of(";= \t\"") == std::string::npos;
  const bool plainValue = value.find(';') == std::string::npos && trim(value) == value &&
                          !(value.size() >= 2 && value.front() == '"' && value.back() == '"');
  if (tokenName && plainValue) {
    Cookie c{name, value, "/", 600, true, true, "Lax"};
    const std::string set = c.String();
    FUZZ_CHECK(set == name + "=" + value + "; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax", "Set-Cookie {}",
               Show(set));
    Request back;
    back.header.insert(http::field::cookie, "other=1; " + name + "=" + value);
    const std::optional<std::string> found = FirstCookie(back, name);
    FUZZ_CHECK(found == value, "cookie {}={} read back as {}", Show(name), Show(value), found ? Show(*found) : "none");
  }
  return 0;
}
