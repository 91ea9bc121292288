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

class kindedError : public ErrorData {
 public:
  std::string Text() const override { return "kinded"; }
  ErrorKind Kind() const override { return ErrorKind::LimitReached; }
};

// An error's kind is the first one set from the outside in: a plain wrap keeps
// its cause's kind, a wrap with a kind of its own overrides it.
TEST(Error, KindIsTheFirstSetAlongTheChain) {
  const Error unavailable = Error::New(ErrorKind::Unavailable, "down");
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"empty", Error(), ErrorKind::Unknown},
      {"plain text", Error::New("x"), ErrorKind::Unknown},
      {"text with a kind", unavailable, ErrorKind::Unavailable},
      {"wrapped once", Error::Wrap("a", unavailable), ErrorKind::Unavailable},
      {"wrapped twice", Error::Wrap("a", Error::Wrap("b", unavailable)), ErrorKind::Unavailable},
      {"detailed kind, wrapped", Error::Wrap("a", Error::Make<kindedError>()), ErrorKind::LimitReached},
      {"wrap with its own kind", Error::Wrap(ErrorKind::TooLarge, "a", unavailable), ErrorKind::TooLarge},
      {"own kind under a plain wrap",
       Error::Wrap("a", Error::Wrap(ErrorKind::BadUpstream, "b", Error::Make<kindedError>())), ErrorKind::BadUpstream},
      {"wrap with a kind of an unkinded cause", Error::Wrap(ErrorKind::Conflict, "a", Error::New("x")),
       ErrorKind::Conflict},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Kind(), c.kind) << c.name;
  // Kinds change neither the text nor the identity.
  Error wrapped = Error::Wrap(ErrorKind::TooLarge, "read", unavailable);
  EXPECT_EQ(wrapped.Text(), "read: down");
  EXPECT_TRUE(wrapped.Is(unavailable));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_TRUE(good.error().ok());
  // Reassigned either way, the tag follows.
  good = Error::New("later");
  EXPECT_FALSE(good.ok());
  bad = 7;
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, 7);
  EXPECT_TRUE(bad.error().ok());
}

// A Result made from an empty Error would claim success without a value: a
// debug build stops at once, a release build holds the distinct "empty error".
TEST(Result, FromAnEmptyErrorIsCaught) {
  auto fromEmpty = [] { return Result<std::string>(Error()); };
#ifdef NDEBUG
  Result<std::string> r = fromEmpty();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EmptyResultError());
  EXPECT_EQ(r.error().Text(), "empty error");
#else
  EXPECT_DEATH((void)fromEmpty(), "empty Error");
#endif
}

}  // namespace
}  // namespace velmo
