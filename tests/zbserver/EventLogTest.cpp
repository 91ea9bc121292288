#include "zbserver/EventLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Time.h"
#include "support/FakeClock.h"

namespace velmo::zbserver {
namespace {

using namespace std::chrono_literals;

// Uid and time of each event, for comparing whole rings.
std::vector<std::string> brief(const std::vector<EventLog::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(FormatRFC3339(e.at, false) + " " + e.uid + " " + e.kind + " " + e.detail);
  return out;
}

// Filled past its capacity, the ring holds the latest events, oldest first,
// each stamped when it was added; the order stays right across several wraps.
TEST(EventLog, KeepsTheLatestEventsOldestFirst) {
  FakeClock clock;
  EventLog log(clock, 3);
  EXPECT_TRUE(log.Recent().empty());
  log.Add("a", "ready", "pid=1");
  clock.Advance(1s);
  log.Add("b", "stopped", "reason=stop");
  EXPECT_EQ(brief(log.Recent()), (std::vector<std::string>{"2024-05-01T13:04:05Z a ready pid=1",
                                                           "2024-05-01T13:04:06Z b stopped reason=stop"}));
  for (int i = 0; i < 7; ++i) {
    clock.Advance(1s);
    log.Add("u" + std::to_string(i), "admin", "");
  }
  EXPECT_EQ(brief(log.Recent()), (std::vector<std::string>{"2024-05-01T13:04:11Z u4 admin ",
                                                           "2024-05-01T13:04:12Z u5 admin ",
                                                           "2024-05-01T13:04:13Z u6 admin "}));
}

TEST(EventLog, CapacityZeroKeepsTheLastOne) {
  FakeClock clock;
  EventLog log(clock, 0);
  EXPECT_EQ(log.Capacity(), 1u);
  log.Add("a", "ready", "");
  log.Add("b", "ready", "");
  ASSERT_EQ(log.Recent().size(), 1u);
  EXPECT_EQ(log.Recent()[0].uid, "b");
  EXPECT_EQ(EventLog(clock).Capacity(), 200u);
}

}  // namespace
}  // namespace velmo::zbserver
