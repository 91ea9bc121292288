// Behaviour both session stores share, run against each.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "SessionTestKit.h"
#include "identity/FileSessions.h"
#include "identity/MemSessions.h"

namespace velmo::identity {
namespace {

using namespace testkit;

enum class Kind { mem, file };

void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::mem ? "memSessions" : "FileSessions"); }

class SessionStores : public ::testing::TestWithParam<Kind> {
 protected:
  SessionStores() {
    if (GetParam() == Kind::mem) store_ = NewMemSessions(clock_);
    else store_ = NewFileSessions(dir_ / "sessions.json", clock_);
  }

  // Whether token is stored at all, ended or not: seen with the clock turned
  // back to before anything here ends.
  bool stored(std::string_view token) {
    const WallTime now = clock_.WallNow();
    clock_.SetWall(kT0 - 24h);
    const bool found = store_->Get(token).has_value();
    clock_.SetWall(now);
    return found;
  }

  ZoneGuard zone_{"UTC0"};
  TempDir dir_;
  FakeClock clock_;  // at kT0
  std::shared_ptr<SessionStore> store_;
};

TEST_P(SessionStores, AnEmptyStoreFindsNothing) {
  EXPECT_EQ(store_->Get("a"), std::nullopt);
  store_->Del("a");
  EXPECT_EQ(store_->Get(""), std::nullopt);
}

TEST_P(SessionStores, GetFindsASessionUpToTheMomentItEnds) {
  const Session s{.Token = "a", .User = {.UID = "alice", .Name = "Alice"}, .Expires = kT0 + 1h};
  store_->Put(s);
  struct Case {
    std::chrono::nanoseconds at;  // after kT0
    bool found;
  };
  const Case cases[] = {{0ns, true}, {1h - 1ns, true}, {1h, true}, {1h + 1ns, false}, {48h, false}};
  for (const Case& c : cases) {
    clock_.SetWall(kT0 + c.at);
    EXPECT_EQ(store_->Get("a"), c.found ? std::optional(s) : std::nullopt) << c.at.count();
  }

  // Ended, the entry stays until the next Put: a Del of another token keeps it.
  clock_.SetWall(kT0 + 1h + 1ns);
  store_->Del("b");
  EXPECT_TRUE(stored("a"));
  store_->Put(session("c", "carol", kT0 + 2h));
  EXPECT_FALSE(stored("a"));
  EXPECT_TRUE(stored("c"));
}

TEST_P(SessionStores, PutReplacesTheSessionUnderItsToken) {
  store_->Put(session("a", "alice", kT0 + 1h));
  const Session later{.Token = "a", .User = {.UID = "bob", .Email = "b@example.com", .Admin = true},
                      .Expires = kT0 + 2h};
  store_->Put(later);
  EXPECT_EQ(store_->Get("a"), later);
  // Now it ends with the replacement.
  clock_.SetWall(kT0 + 90min);
  EXPECT_EQ(store_->Get("a"), later);
}

TEST_P(SessionStores, PutDropsEverySessionThatHasEnded) {
  struct Case {
    const char* token;
    std::chrono::nanoseconds endsAfterPut;  // relative to the dropping Put
    bool kept;
  };
  const Case cases[] = {
      {"long-ended", -1h, false}, {"just-ended", -1ns, false}, {"ends-now", 0ns, true}, {"later", 1h, true}};
  const WallTime putAt = kT0 + 2h;
  for (const Case& c : cases) store_->Put(session(c.token, "u", putAt + c.endsAfterPut));
  for (const Case& c : cases) EXPECT_TRUE(stored(c.token)) << c.token << ": nothing ends before the Put";

  clock_.SetWall(putAt);
  store_->Put(session("new", "u", putAt + 1h));
  for (const Case& c : cases) EXPECT_EQ(stored(c.token), c.kept) << c.token;
  EXPECT_TRUE(stored("new"));

  // A session that has ended when it is put leaves again at once.
  store_->Put(session("stale", "u", putAt - 1ns));
  EXPECT_FALSE(stored("stale"));
}

TEST_P(SessionStores, DelRemovesOnlyItsToken) {
  store_->Put(session("a", "alice", kT0 + 1h));
  store_->Put(session("b", "bob", kT0 + 1h));
  store_->Del("unknown");
  EXPECT_TRUE(store_->Get("a"));
  EXPECT_TRUE(store_->Get("b"));
  store_->Del("a");
  EXPECT_EQ(store_->Get("a"), std::nullopt);
  EXPECT_EQ(store_->Get("b")->User.UID, "bob");
  store_->Del("a");
  EXPECT_TRUE(store_->Get("b"));
}

// What the metrics page shows: every stored session, an ended one until the next Put drops it.
TEST_P(SessionStores, CountFollowsPutDelAndTheDropOfEndedSessions) {
  EXPECT_EQ(store_->Count(), 0u);
  store_->Put(session("a", "alice", kT0 + 1h));
  store_->Put(session("b", "bob", kT0 + 2h));
  store_->Put(session("a", "alice", kT0 + 1h));  // replaced, not added
  EXPECT_EQ(store_->Count(), 2u);
  clock_.SetWall(kT0 + 90min);
  EXPECT_EQ(store_->Count(), 2u);  // "a" has ended but is still stored
  store_->Put(session("c", "carol", kT0 + 3h));
  EXPECT_EQ(store_->Count(), 2u);  // "a" dropped, "c" added
  store_->Del("b");
  EXPECT_EQ(store_->Count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, SessionStores, ::testing::Values(Kind::mem, Kind::file),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::mem ? "Mem" : "File";
                         });

}  // namespace
}  // namespace velmo::identity
