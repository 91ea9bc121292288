/*
 * Checks raising the descriptor limit against the real process limit, and the start-up line
 * against hand-made results.
 */
#include "app/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace velmo {
namespace {

// The process's own limit, lowered and raised again; restored afterwards.
TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_NE(old.rlim_max, RLIM_INFINITY) << "a finite hard limit is what a service gets";
  ASSERT_GT(old.rlim_max, 64u);
  rlimit low = old;
  // Lowering only the soft limit can be undone without privileges; a lowered hard limit could not.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  DescriptorLimit raised = DescriptorLimit::Raise();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  EXPECT_EQ(now.rlim_max, old.rlim_max) << "the hard limit stays";
  EXPECT_EQ(raised.before, 64u);
  EXPECT_EQ(raised.after, old.rlim_max);
  EXPECT_EQ(raised.err, 0);

  // With soft and hard limits now equal, a second call must change nothing and still count as
  // success.
  DescriptorLimit again = DescriptorLimit::Raise();
  EXPECT_EQ(again.before, again.after) << "nothing left to raise";
  EXPECT_EQ(again.err, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(DescriptorLimit, StartUpLine) {
  struct Case {
    DescriptorLimit limit;
    const char* line;
  };
  // Equal numbers are printed once, without an arrow; a non-zero err adds the system's text for
  // it.
  const Case cases[] = {
      {{.before = 1024, .after = 524288}, "文件描述符上限: 1024 → 524288"},
      {{.before = 1048576, .after = 1048576}, "文件描述符上限: 1048576"},
      {{.before = 1024, .after = 1024, .err = EPERM}, "文件描述符上限: 1024(无法提高: Operation not permitted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.limit.Line(), c.line);
}

}  // namespace
}  // namespace velmo
