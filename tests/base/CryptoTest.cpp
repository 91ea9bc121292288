/*
 * Pins the hashing, random and comparison helpers to fixed results. Digests are compared with
 * known hex text, so a change in algorithm, key handling or letter case fails. Several inputs hold
 * NUL or high bytes, because these helpers take binary data by length and not as C strings.
 */
#include "base/Crypto.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 3 is needed: built from the bare literal, the value would end at the NUL
  // and hold only "a".
  EXPECT_EQ(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex("a"));  // no stop at NUL
}

TEST(HmacSha256Hex, KnownVectors) {
  struct Case {
    std::string key, data;
    std::string_view want;
  };
  const Case cases[] = {
      // RFC 4231, test case 2.
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 4231, test case 6: a key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty secret still signs.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.want) << c.data;
  // The raw form is 32 bytes, half the 64 characters of the hex form.
  EXPECT_EQ(HmacSha256("Jefe", "what do ya want for nothing?").size(), 32u);
}

TEST(RandomHex, LowerCaseHexOfFreshBytes) {
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // Two draws of 128 random bits are equal with negligible probability, so a match means the bytes
  // are not fresh.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  // Covers leading zero digits and bytes above 0x7f, which are negative where char is signed.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret-token", "secret-token"));
  EXPECT_FALSE(ConstantTimeEqual("secret-token", "secret-tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret-token"));  // a prefix is not a match
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // The values differ only after the NUL, where a C string comparison would already have stopped
  // and called them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace velmo
