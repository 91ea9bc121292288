#include "net/url/Url.h"

#include <gtest/gtest.h>

namespace velmo::net {
namespace {

// A request path as sent is split into the decoded path and, where the
// standard escaping would write something else, the text as sent; joined
// again, every valid escaping comes back exactly as it was sent.
TEST(ParseEscapedPath, KeepsTheTextSentWhereTheStandardEscapingDiffers) {
  struct Case {
    const char* sent;
    const char* path;
    const char* rawPath;
    const char* escaped;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", "", "/a/b"},
      {"/a%20b", "/a b", "", "/a%20b"},
      {"/a%2Fb", "/a/b", "/a%2Fb", "/a%2Fb"},
      {"/a%2fb", "/a/b", "/a%2fb", "/a%2fb"},
      {"/%41", "/A", "/%41", "/%41"},
      {"/(x)", "/(x)", "/(x)", "/(x)"},
      {"/*", "/*", "/*", "/*"},
      // The asterisk form, and an escaped asterisk, which is a path and
      // must not become the asterisk form on its way on.
      {"*", "*", "", "*"},
      {"%2A", "*", "%2A", "%2A"},
      {"%2a", "*", "%2a", "%2a"},
  };
  for (const Case& tc : cases) {
    Result<SplitPath> split = ParseEscapedPath(tc.sent);
    ASSERT_TRUE(split) << tc.sent << ": " << split.error().Text();
    EXPECT_EQ(split->path, tc.path) << tc.sent;
    EXPECT_EQ(split->rawPath, tc.rawPath) << tc.sent;
    EXPECT_EQ(EscapedPath(split->path, split->rawPath), tc.escaped) << tc.sent;
  }
  EXPECT_FALSE(ParseEscapedPath("/a%zz"));
}

}  // namespace
}  // namespace velmo::net
