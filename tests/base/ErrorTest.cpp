#include "base/Error.h"

#include <gtest/gtest.h>

#include "base/Result.h"

namespace velmo {
namespace {

const Error kSentinel = Error::New("sentinel");

class limitError : public ErrorData {
 public:
  explicit limitError(int max) : max_(max) {}
  std::string Text() const override { return "limit " + std::to_string(max_); }
  bool Matches(const ErrorData* s) const override { return s == kSentinel.data(); }
  int max_;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
}

TEST(Error, SentinelsCompareByIdentityThroughWrapping) {
  Error other = Error::New("sentinel");  // same text, different value
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", kSentinel));
  EXPECT_EQ(wrapped.Text(), "outer: inner: sentinel");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(wrapped.Is(other));
  EXPECT_FALSE(other.Is(kSentinel));
}

TEST(Error, DetailedKindAnswersForItsSentinel) {
  Error detailed = Error::Wrap("start", Error::Make<limitError>(50));
  EXPECT_TRUE(detailed.Is(kSentinel));
  ASSERT_NE(detailed.As<limitError>(), nullptr);
  EXPECT_EQ(detailed.As<limitError>()->max_, 50);
  EXPECT_EQ(detailed.Text(), "start: limit 50");
  EXPECT_EQ(Error::New("x").As<limitError>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
}

}  // namespace
}  // namespace velmo
