/*
 * Checks string escaping on its own and then the writer that builds JSON text through chained
 * calls. The writer tests cover comma placement across nested containers, the reset when the text
 * is taken, and the key order of string maps. Each test has its own writer, because text piles up
 * in it from call to call.
 */
#include "base/Json.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmo {
namespace {

TEST(JsonQuote, EscapesLikeAnHTMLSafeEncoder) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / ok", R"("plain text / ok")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string_view("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"h\u00E9llo \u4E2D\u6587 \U0001F600", "\"h\u00E9llo \u4E2D\u6587 \U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD stays as it is
      // Every invalid byte becomes one \ufffd.
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAFx", R"("\ufffd\ufffdx")"},
      {"\xE4\xB8<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(JsonWriter, PlacesCommasInNestedValues) {
  JsonWriter w;
  w.BeginObject()
      .Key("a").Int(1)
      .Key("b").BeginArray().Bool(true).Bool(false).Null().String("x").BeginObject().EndObject()
      .BeginArray().EndArray().EndArray()
      .Key("c").BeginObject().Key("d").Int(std::numeric_limits<std::int64_t>::min()).EndObject()
      .Key("e").Uint(std::numeric_limits<std::uint64_t>::max())
      .Key("f").Raw(R"({"ok":true})")
      .Key("<k>").String("v")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":1,"b":[true,false,null,"x",{},[]],"c":{"d":-9223372036854775808},)"
            R"("e":18446744073709551615,"f":{"ok":true},"\u003ck\u003e":"v"})");
}

TEST(JsonWriter, TopLevelArraysAndTakeStartsAfresh) {
  JsonWriter w;
  w.BeginArray().BeginArray().EndArray().BeginArray().Int(1).Int(2).EndArray().EndArray();
  EXPECT_EQ(w.Take(), "[[],[1,2]]");
  EXPECT_EQ(w.str(), "");
  // This value comes out without a leading comma, so nothing of the finished array carries over.
  w.String("next");
  EXPECT_EQ(w.str(), R"("next")");
}

TEST(JsonWriter, StringMapListsKeysInByteOrder) {
  // Byte order puts upper case first and non-ASCII after "~"; a comparison of
  // signed chars would put "é" first.
  const std::map<std::string, std::string> m{
      {"uid", "u"}, {"ts", "t"}, {"addr", "a"}, {"Z", "z"}, {"~", "tilde"}, {"\u00E9", "e"}, {"type", "p&q"}};
  // A map counts as one array element: a comma separates the two, and the empty one still prints
  // as {}.
  JsonWriter w;
  w.BeginArray().StringMap(m).StringMap({}).EndArray();
  EXPECT_EQ(w.str(),
            "[{\"Z\":\"z\",\"addr\":\"a\",\"ts\":\"t\",\"type\":\"p\\u0026q\",\"uid\":\"u\",\"~\":\"tilde\","
            "\"\u00E9\":\"e\"},{}]");
}

}  // namespace
}  // namespace velmo
