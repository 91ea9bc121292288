#include "base/Strings.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string_view in;
    char32_t code;
    std::size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD is valid
      // Invalid: each yields U+FFFD for one byte.
      {"\x80", 0xFFFD, 1},              // lone continuation byte
      {"\xC0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong '/'
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 1},          // truncated
      {"\xE2\x28\xA1", 0xFFFD, 1},      // bad continuation
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(AppendRune, EncodesAndReplacesInvalidCodePoints) {
  std::string out;
  for (char32_t c : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x4E2D}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}})
    AppendRune(out, c);
  EXPECT_EQ(out, "A\u00E9\u4E2D\U0001F600\uFFFD\uFFFD");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  alice  ", "alice"},
      {"a b", "a b"},  // inner blanks stay
      {"\u0085\u00A0alice\u1680", "alice"},
      {"\u2000\u2005\u200Aalice\u2028\u2029\u202F\u205F\u3000", "alice"},
      {"\u3000 \u00A0", ""},
      // Not white space: zero-width space, Mongolian vowel separator, NUL.
      {"\u200Balice\u200B", "\u200Balice\u200B"},
      {"\u180Ealice", "\u180Ealice"},
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
      // Invalid UTF-8 is not white space: a lone 0xA0 byte (the second half
      // of U+00A0) and a truncated sequence stay.
      {"\xA0x\xA0", "\xA0x\xA0"},
      {" x\xC2 ", "x\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(EqualFoldASCII, FoldsOnlyASCIILetters) {
  EXPECT_TRUE(EqualFoldASCII("X-PLX-UID", "x-plx-uid"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_FALSE(EqualFoldASCII("@[\\]^", "`{|}~"));  // differ by 0x20 but are no letters
  EXPECT_FALSE(EqualFoldASCII("\u00C9", "\u00E9"));  // É and é
  EXPECT_EQ(ToLowerASCII("Content-TYPE \u00C9@["), "content-type \u00C9@[");
}

}  // namespace
}  // namespace velmo
