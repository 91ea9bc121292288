// The health the connections of one redis client share: one up or down for
// the store whichever connection reports, reports that arrive out of order
// taken in the order of their commands, and one backoff between attempts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionTestKit.h"
#include "identity/RedisHealth.h"

namespace velmo::identity {
namespace {

using namespace testkit;

const Error kRefused = Error::New(ErrorKind::Unavailable, "redis: Connection refused");
const Error kHeld = Error::New(ErrorKind::Unavailable, "redis: unreachable (retrying)");
const std::string kLost = "会话存储 redis://cache:6379/0 不可用: ";
const std::string kBack = "会话存储 redis://cache:6379/0 已恢复";

class RedisHealthTest : public ::testing::Test {
 protected:
  // A command whose connection could not be made.
  void refused() {
    const std::uint64_t t = health_.Begin();
    ASSERT_TRUE(health_.MayConnect());
    health_.ConnectEnded(false);
    health_.Failed(t, kRefused);
  }

  LogLines log_;
  FakeClock clock_;
  RedisHealth health_{"redis://cache:6379/0", clock_};
};

TEST_F(RedisHealthTest, AnOutageIsOneLineForTheLossAndOneForTheRecovery) {
  health_.Answered(health_.Begin());  // the first answer is no recovery
  EXPECT_TRUE(log_.Holding("会话存储").empty());

  refused();
  for (int i = 0; i < 3; ++i) health_.Failed(health_.Begin(), i == 1 ? kRefused : kHeld);
  health_.Answered(health_.Begin());
  health_.Answered(health_.Begin());
  EXPECT_EQ(log_.Holding("会话存储"),
            (std::vector<std::string>{kLost + "redis: Connection refused", kBack}));

  // The next outage is logged again, with its own first cause.
  health_.Failed(health_.Begin(), Error::New(ErrorKind::Unavailable, "redis: timed out"));
  health_.Failed(health_.Begin(), kRefused);
  EXPECT_EQ(log_.Holding(kLost), (std::vector<std::string>{kLost + "redis: Connection refused", kLost + "redis: timed out"}));
}

TEST_F(RedisHealthTest, AReportOlderThanTheLastChangeIsStale) {
  // An answer reported after the failure of a command that began later: redis
  // went away between the two, and stays down.
  health_.Answered(health_.Begin());
  const std::uint64_t answered = health_.Begin(), failed = health_.Begin();
  health_.Failed(failed, kRefused);
  health_.Answered(answered);
  EXPECT_TRUE(log_.Holding(kBack).empty());
  ASSERT_TRUE(health_.MayConnect());
  EXPECT_FALSE(health_.MayConnect()) << "still down: one attempt at a time";
  health_.ConnectEnded(true);

  // A failure reported after the answer of a command that began later: redis
  // came back between the two, and stays up.
  const std::uint64_t late = health_.Begin(), back = health_.Begin();
  health_.Answered(back);
  health_.Failed(late, kRefused);
  EXPECT_EQ(log_.Holding(kBack).size(), 1u);
  EXPECT_EQ(log_.Holding(kLost).size(), 1u);
  EXPECT_TRUE(health_.MayConnect());
  EXPECT_TRUE(health_.MayConnect()) << "up: any connection tries";
}

TEST_F(RedisHealthTest, TheConnectionsShareOneBackoffAndOneAttemptAtATimeWhileDown) {
  // Before anything is known, both connections try at once; failing together
  // they wait one backoff, not two.
  ASSERT_TRUE(health_.MayConnect());
  ASSERT_TRUE(health_.MayConnect());
  health_.ConnectEnded(false);
  health_.ConnectEnded(false);
  health_.Failed(health_.Begin(), kRefused);

  // Down: whichever connection asks waits the backoff, which doubles to 1 s,
  // and only one tries at a time.
  for (const Duration wait : {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}) {
    clock_.Advance(wait - 1ns);
    EXPECT_FALSE(health_.MayConnect()) << FormatDuration(wait);
    clock_.Advance(1ns);
    ASSERT_TRUE(health_.MayConnect()) << FormatDuration(wait);
    EXPECT_FALSE(health_.MayConnect()) << "a second attempt beside the first, after " << FormatDuration(wait);
    health_.ConnectEnded(false);
  }

  // One gets through: the other may try at once, without a backoff of its own.
  clock_.Advance(1s);
  ASSERT_TRUE(health_.MayConnect());
  health_.ConnectEnded(true);
  EXPECT_TRUE(health_.MayConnect());
  health_.ConnectEnded(true);
  EXPECT_TRUE(log_.Holding(kBack).empty()) << "connected is not answered";
  health_.Answered(health_.Begin());
  EXPECT_EQ(log_.Holding(kBack).size(), 1u);

  // The backoff starts from 100 ms again at the next outage.
  refused();
  clock_.Advance(100ms);
  EXPECT_TRUE(health_.MayConnect());
}

}  // namespace
}  // namespace velmo::identity
