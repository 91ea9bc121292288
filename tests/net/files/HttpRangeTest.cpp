/*
 * Feeds Range header values to ParseRange for a body of 10 bytes and checks the start and length
 * pairs that come back. The two tests separate three outcomes: success, possibly with no ranges at
 * all, ErrNoOverlap when no range touches the body, and another error for malformed text.
 */
#include "net/files/HttpRange.h"

#include <gtest/gtest.h>

#include <utility>

namespace velmo::net {
namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

Ranges flat(const std::vector<HttpRange>& rs) {
  Ranges out;
  for (const auto& r : rs) out.emplace_back(r.start, r.length);
  return out;
}

TEST(HttpRange, Parses) {
  struct Case {
    const char* header;
    Ranges want;
  } cases[] = {
      {"", {}},
      {"bytes=", {}},
      {"lines=1-2", {}},
      {"bytes=0-0", {{0, 1}}},
      {"bytes=0-", {{0, 10}}},
      {"bytes=-1", {{9, 1}}},
      {"bytes= 1-2 , ,4-5", {{1, 2}, {4, 2}}},
      {"bytes=3-99", {{3, 7}}},
      {"bytes=20-30,2-3", {{2, 2}}},  // the part beyond the end is dropped
  };
  // Ends are inclusive and cut at the size: "3-99" gives start 3 and length 10 - 3 = 7.
  for (const auto& c : cases) {
    auto got = ParseRange(c.header, 10);
    ASSERT_TRUE(got.ok()) << c.header << ": " << got.error().Text();
    EXPECT_EQ(flat(*got), c.want) << c.header;
  }
  EXPECT_EQ((HttpRange{2, 3}.ContentRange(10)), "bytes 2-4/10");
}

TEST(HttpRange, Refuses) {
  for (const char* s : {"bytes=10-", "bytes=-0", "bytes=10-12,11-"}) {
    auto got = ParseRange(s, 10);
    ASSERT_FALSE(got.ok()) << s;
    EXPECT_TRUE(got.error() == ErrNoOverlap) << s;
  }
  // Malformed text must not look like a range that misses the body, even when the number is too
  // large for 64 bits.
  for (const char* s : {"bytes=5", "bytes=a-b", "bytes=3-2", "bytes=+1-2", "bytes=--1", "bytes=0-1-2",
                        "bytes=99999999999999999999-"}) {
    auto got = ParseRange(s, 10);
    ASSERT_FALSE(got.ok()) << s;
    EXPECT_FALSE(got.error() == ErrNoOverlap) << s;
  }
}

}  // namespace
}  // namespace velmo::net
