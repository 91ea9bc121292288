#include "identity/ProviderJson.h"

#include <gtest/gtest.h>

namespace velmo::identity {
namespace {

// Members are read in the order sent. A parsed object keeps one of several
// members with the same name, in the first one's place: the decoder must not
// rely on it, or a repeated name would read the wrong one, or hide a member of
// the wrong kind.
TEST(ProviderJson, RepeatedMembersCountInTheOrderSent) {
  struct Case {
    const char* body;
    std::vector<std::string> want;  // sub, email; when err is empty
    std::string err;
  };
  const Case cases[] = {
      {R"({"sub":"a","SUB":"b","sub":"c"})", {"c", ""}, ""},
      {R"({"sub":"a","Sub":"b","sub":"c","SUB":"d"})", {"d", ""}, ""},
      {R"({"email":"e1","sub":"s","email":"e2"})", {"s", "e2"}, ""},
      {R"({"sub":"a","sub":null})", {"a", ""}, ""},  // null is absent, whichever comes last
      {R"({"sub":"a","sub":{"x":"y"},"sub":"c"})", {}, R"(json: "sub" is an object, not a string)"},
      {R"({"sub":1,"sub":"x"})", {}, R"(json: "sub" is a number, not a string)"},
      {R"({"Sub":true,"sub":"x","Sub":"y"})", {}, R"(json: "Sub" is a boolean, not a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::vector<std::string>> got = DecodeStringMembers(c.body, {"sub", "email"});
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// Values that are not read may be anything, nested deeply, also in arrays at
// the top of a member; only the members of the top-level object are looked at.
TEST(ProviderJson, OnlyTopLevelMembersAreRead) {
  Result<std::vector<std::string>> got = DecodeStringMembers(
      R"({"a":{"sub":"inner","b":[{"sub":1}]},"c":[["sub"]],"sub":"outer","d":{"email":false}})", {"sub", "email"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"outer", ""}));
}

}  // namespace
}  // namespace velmo::identity
