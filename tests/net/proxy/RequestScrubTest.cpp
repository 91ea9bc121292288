#include "net/proxy/RequestScrub.h"

#include <gtest/gtest.h>

namespace velmo::net {
namespace {

using Result = RequestScrub::CookieResult;

TEST(RequestScrub, TakesItsCookiesOutOfACookieValue) {
  const RequestScrub scrub({}, {"velmo_session", "velmo_sso_state"});
  struct Case {
    const char* value;
    Result result;
    const char* rest;  // for Replace
  };
  const Case cases[] = {
      {"theme=dark", Result::Keep, ""},
      {"theme=dark; lang=en", Result::Keep, ""},
      {"velmo_session=abc", Result::Drop, ""},
      {"velmo_session=abc; velmo_sso_state=def", Result::Drop, ""},
      {" velmo_session = abc ;", Result::Drop, ""},  // blanks around the name, as a lookup reads it
      {"a=1; velmo_session=abc; b=2", Result::Replace, "a=1; b=2"},
      {"velmo_session=abc;a=1;;b=2", Result::Replace, "a=1;b=2"},
      {"a=1; velmo_sso_state=s; velmo_session=t", Result::Replace, "a=1"},
      // What stays goes on byte for byte, even what a parser would split.
      {"a=\"x;y\"; velmo_session=t;  b = 2 ", Result::Replace, "a=\"x;y\";  b = 2"},
      // Names compare exactly: other cases and longer names are someone else's.
      {"VELMO_SESSION=abc; velmo_session_x=1; xvelmo_session=2", Result::Keep, ""},
      // A piece without "=" names no cookie and stays.
      {"velmo_session; velmo_session=t", Result::Replace, "velmo_session"},
      {"", Result::Keep, ""},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    Result got = scrub.FilterCookies(c.value, out);
    EXPECT_EQ(got, c.result) << c.value;
    if (c.result == Result::Replace) {
      EXPECT_EQ(out, c.rest) << c.value;
    }
  }
}

TEST(RequestScrub, FieldsCompareWithoutCase) {
  const RequestScrub scrub({"X-Velmo-Proxy-Secret", "Authorization"}, {});
  EXPECT_FALSE(scrub.DropsCookies());
  EXPECT_TRUE(scrub.DropsField(http::field::unknown, "x-velmo-proxy-secret"));
  EXPECT_TRUE(scrub.DropsField(http::field::unknown, "X-VELMO-PROXY-SECRET"));
  EXPECT_FALSE(scrub.DropsField(http::field::unknown, "X-Velmo-Proxy-Secrets"));
  EXPECT_FALSE(scrub.DropsField(http::field::unknown, "X-Velmo-Proxy"));
  // A name with a constant is told by the constant.
  EXPECT_TRUE(scrub.DropsField(http::field::authorization, "authorization"));
  EXPECT_FALSE(scrub.DropsField(http::field::cookie, "Cookie"));
}

}  // namespace
}  // namespace velmo::net
