#include "net/http/PlainHead.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace velmo::net {
namespace {

std::string cased(std::string_view s, int (*to)(int)) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(to(static_cast<unsigned char>(c)));
  return out;
}

// FieldOf stands in for Beast's lookup on every field of a plain head: it
// must give Beast's constant for each name Beast knows, in any case, and for
// names that differ from a known one in a byte or in length.
TEST(PlainHead, FieldOfIsBeastsLookup) {
  auto check = [](const std::string& name) {
    EXPECT_EQ(PlainHead::FieldOf(name), http::string_to_field(name)) << name;
  };
  for (int i = 1; i <= static_cast<int>(http::field::xref); ++i) {
    const auto f = static_cast<http::field>(i);
    const std::string name(http::to_string(f));
    if (!IsToken(name)) continue;
    for (const std::string& n : {name, cased(name, ::tolower), cased(name, ::toupper)}) {
      check(n);
      check(n + "x");
      check(n.substr(0, n.size() - 1));
      for (std::size_t at = 0; at < n.size(); ++at) {
        std::string near = n;
        near[at] = near[at] == '-' ? '_' : '-';
        check(near);
      }
    }
  }
}

}  // namespace
}  // namespace velmo::net
