// The redis session store against a real redis-server: one key per session
// with redis's own expiry, a logout through one gateway seen by another within
// the cache's time, redis down as an error (never "not found"), and the
// reconnect when it is back. Two stores on one redis stand for two gateways.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestKit.h"
#include "identity/RedisAddress.h"
#include "identity/RedisSessions.h"
#include "support/RedisServer.h"
#include "support/RunHandler.h"

namespace velmo::identity {
namespace {

using namespace testkit;
using net::RunTask;
using velmo::testing::RedisServer;

constexpr std::string_view kPassword = "s3cret-redis-pw";

RedisAddress addressOf(const RedisServer& redis, std::string password = std::string(kPassword)) {
  Result<RedisAddress> a = RedisAddress::Parse(redis.URL());
  EXPECT_TRUE(a.ok()) << a.error().Text();
  a->Password = std::move(password);
  return *a;
}

class RedisStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RedisServer::Binary().empty()) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(redis_.Start()) << redis_.Log();
    a_ = NewRedisSessions(addressOf(redis_), clockA_);
    b_ = NewRedisSessions(addressOf(redis_), clockB_);
  }

  // A command straight to redis, beside the stores: what redis itself holds.
  std::string raw(std::initializer_list<const char*> cmd) {
    redisContext* c = redisConnect("127.0.0.1", redis_.port());
    std::string out = "<no connection>";
    if (c && !c->err) {
      std::string auth = "AUTH " + std::string(kPassword);
      freeReplyObject(redisCommand(c, auth.c_str()));
      std::vector<const char*> argv(cmd);
      auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), nullptr));
      if (!r) out = "<no reply>";
      else if (r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
      else if (r->type == REDIS_REPLY_NIL) out = "<nil>";
      else if (r->type == REDIS_REPLY_ARRAY) {
        out.clear();
        for (std::size_t i = 0; i < r->elements; ++i)
          out += (i ? "," : "") + std::string(r->element[i]->str, r->element[i]->len);
      } else out.assign(r->str, r->len);
      if (r) freeReplyObject(r);
    }
    if (c) redisFree(c);
    return out;
  }

  Result<std::optional<Session>> get(RedisSessions& s, const std::string& token) { return RunTask(s.GetAsync(token)); }

  // Lookups that run together: their commands wait in the store's queue at
  // the same time, so that every connection of it takes some.
  std::vector<Result<std::optional<Session>>> getAll(RedisSessions& s, const std::vector<std::string>& tokens) {
    net::asio::io_context io;
    std::vector<std::optional<Result<std::optional<Session>>>> got(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
      net::asio::co_spawn(io, net::detail::storeResult(s.GetAsync(tokens[i]), &got[i]), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    io.run();
    std::vector<Result<std::optional<Session>>> out;
    for (auto& g : got) out.push_back(std::move(*g));
    return out;
  }

  // A token as the login issues them.
  const std::string tokenA_ = std::string(64, 'a');
  RedisServer redis_{std::string(kPassword)};
  FakeClock clockA_, clockB_;  // both at kT0
  std::shared_ptr<RedisSessions> a_, b_;
};

TEST_F(RedisStore, EachSessionIsOneKeyWithRedisExpiryAndNoTokenInRedis) {
  const Session s{.Token = tokenA_, .User = {.UID = "alice", .Name = "Alice", .Email = "a@example.test"},
                  .Expires = kT0 + 1h};
  ASSERT_FALSE(RunTask(a_->PutAsync(s)));

  // Another gateway finds it, whole.
  Result<std::optional<Session>> got = get(*b_, tokenA_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, s);

  // One key, by the token's hash, ending with the session; neither key nor
  // value gives the token away.
  const std::string key = RedisSessions::Key(tokenA_);
  EXPECT_EQ(raw({"KEYS", "*"}), key);
  const long long pttl = std::stoll(raw({"PTTL", key.c_str()}));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 3600000);
  EXPECT_EQ(raw({"GET", key.c_str()}).find(tokenA_), std::string::npos);
}

TEST_F(RedisStore, RedisDropsASessionAtItsEndAndTheStoreChecksTheEndItself) {
  // Redis's expiry: a session that ends in 50 ms (by the store's clock) is gone
  // from redis then, whatever the store's clock says afterwards.
  ASSERT_FALSE(RunTask(a_->PutAsync(session(tokenA_, "alice", kT0 + 50ms))));
  const std::string key = RedisSessions::Key(tokenA_);
  while (raw({"EXISTS", key.c_str()}) == "1") std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*get(*b_, tokenA_), std::nullopt);

  // The store's own check: at the very end still valid, one nanosecond later not.
  const std::string t2(64, 'b');
  ASSERT_FALSE(RunTask(a_->PutAsync(session(t2, "bob", kT0 + 1h))));
  clockB_.SetWall(kT0 + 1h);
  EXPECT_NE(*get(*b_, t2), std::nullopt);
  clockB_.SetWall(kT0 + 1h + 1ns);
  EXPECT_EQ(*get(*b_, t2), std::nullopt);
  // An ended session is not stored at all.
  ASSERT_FALSE(RunTask(a_->PutAsync(session(std::string(64, 'c'), "carol", kT0 - 1ns))));
  EXPECT_EQ(raw({"EXISTS", RedisSessions::Key(std::string(64, 'c')).c_str()}), "0");
}

TEST_F(RedisStore, ALogoutThroughOneGatewayEndsTheSessionOnEveryGatewayWithinASecond) {
  ASSERT_FALSE(RunTask(a_->PutAsync(session(tokenA_, "alice", kT0 + 1h))));
  ASSERT_NE(*get(*b_, tokenA_), std::nullopt);  // b remembers it now
  ASSERT_NE(*get(*a_, tokenA_), std::nullopt);

  ASSERT_FALSE(RunTask(a_->DelAsync(tokenA_)));
  EXPECT_EQ(raw({"EXISTS", RedisSessions::Key(tokenA_).c_str()}), "0");
  // Through the gateway of the logout: at once.
  EXPECT_EQ(*get(*a_, tokenA_), std::nullopt);
  // Elsewhere: once the remembered lookup is older than its limit, which is under a second.
  clockB_.Advance(1s);
  EXPECT_EQ(*get(*b_, tokenA_), std::nullopt);
  // A logout of an unknown session is no error.
  EXPECT_FALSE(RunTask(b_->DelAsync(std::string(64, 'f'))));
}

TEST_F(RedisStore, RedisDownIsAnErrorNotALogoutAndTheStoreReconnectsWhenItIsBack) {
  ASSERT_FALSE(RunTask(a_->PutAsync(session(tokenA_, "alice", kT0 + 1h))));
  ASSERT_NE(*get(*b_, tokenA_), std::nullopt);
  redis_.Stop();
  clockA_.Advance(1s);  // past the remembered lookup

  Result<std::optional<Session>> got = get(*a_, tokenA_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Kind(), ErrorKind::Unavailable);
  Error put = RunTask(a_->PutAsync(session(std::string(64, 'b'), "bob", kT0 + 1h)));
  EXPECT_EQ(put.Kind(), ErrorKind::Unavailable);
  Error del = RunTask(a_->DelAsync(tokenA_));
  EXPECT_EQ(del.Kind(), ErrorKind::Unavailable);
  for (const Error& e : {got.error(), put, del}) EXPECT_EQ(e.Text().find(kPassword), std::string::npos) << e.Text();
  // The plain forms find nothing rather than block or fail.
  EXPECT_EQ(a_->Get(tokenA_), std::nullopt);

  // Back, with what it held. The store connects again by itself once its
  // backoff (on its clock) has passed; no new store.
  ASSERT_TRUE(redis_.Start()) << redis_.Log();
  for (int i = 0; i < 100 && !got.ok(); ++i) {
    clockA_.Advance(1s);
    got = get(*a_, tokenA_);
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_NE(*got, std::nullopt);
  EXPECT_EQ((*got)->User.UID, "alice");
  EXPECT_FALSE(RunTask(a_->PutAsync(session(std::string(64, 'b'), "bob", kT0 + 1h))));
  // And the other store, whose connections broke as well, at its first try:
  // a broken connection is made anew and the command sent again.
  Result<std::optional<Session>> fromB = get(*b_, std::string(64, 'b'));
  ASSERT_TRUE(fromB.ok()) << fromB.error().Text();
  EXPECT_NE(*fromB, std::nullopt);
}

// A token as the login issues them, one for each i.
std::string tokenOf(int i) {
  const std::string n = std::to_string(i);
  return std::string(64 - n.size(), 'e') + n;
}

TEST_F(RedisStore, AnOutageIsOneLossAndOneRecoveryAndOnceRedisAnswersEveryCommandIsServed) {
  LogLines log;
  // Sessions that nobody has looked up yet: each first lookup goes to redis.
  constexpr int kSessions = 60;
  for (int i = 0; i < kSessions; ++i)
    ASSERT_FALSE(RunTask(a_->PutAsync(session(tokenOf(i), "user" + std::to_string(i), kT0 + 1h))));
  redis_.Stop();

  // The outage on the store's clock: lookups in bursts at first, so that
  // both connections fail, then one at a time, so that each connection tries
  // again at moments of its own.
  for (int step = 0; step < 400; ++step) {
    clockA_.Advance(7ms);
    const std::vector<std::string> burst(step < 10 ? 4 : 1, tokenOf(0));
    for (const auto& r : getAll(*a_, burst)) {
      ASSERT_FALSE(r.ok()) << "step " << step;
      EXPECT_EQ(r.error().Kind(), ErrorKind::Unavailable);
    }
  }

  // Back on the same port. The first answer comes once a backoff has passed;
  // the lookups go in pairs, one for each connection.
  ASSERT_TRUE(redis_.Start()) << redis_.Log();
  bool answered = false;
  for (int step = 0; step < 300 && !answered; ++step) {
    clockA_.Advance(7ms);
    for (const auto& r : getAll(*a_, {tokenOf(0), tokenOf(0)})) answered = answered || r.ok();
  }
  ASSERT_TRUE(answered);

  // From that answer on, with the clock standing still, every lookup is
  // answered: no connection waits out a backoff of its own.
  for (int next = 1; next < kSessions; next += 6) {
    std::vector<std::string> burst;
    for (int i = next; i < std::min(next + 6, kSessions); ++i) burst.push_back(tokenOf(i));
    const std::vector<Result<std::optional<Session>>> got = getAll(*a_, burst);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i].ok()) << burst[i] << ": " << got[i].error().Text();
      ASSERT_NE(*got[i], std::nullopt) << burst[i];
    }
  }
  EXPECT_FALSE(RunTask(a_->PutAsync(session(tokenOf(kSessions), "late", kT0 + 1h))));

  // One line for the loss (naming its first cause), one for the recovery, in that order.
  const std::string store = "会话存储 " + redis_.URL();
  const std::vector<std::string> lost = log.Holding(store + " 不可用: "), back = log.Holding(store + " 已恢复");
  EXPECT_EQ(lost.size(), 1u) << ::testing::PrintToString(lost);
  EXPECT_EQ(back.size(), 1u) << ::testing::PrintToString(back);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0].find("(retrying)"), std::string::npos) << lost[0];
  EXPECT_EQ(log.Holding("会话存储").size(), 2u) << ::testing::PrintToString(log.Holding("会话存储"));
}

TEST_F(RedisStore, AnErrorReplyFailsItsCommandButIsNoLossOfTheStore) {
  LogLines log;
  ASSERT_FALSE(RunTask(a_->PutAsync(session(tokenA_, "alice", kT0 + 1h))));
  // Out of memory: redis refuses writes, and still answers reads.
  ASSERT_EQ(raw({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  Error put = RunTask(a_->PutAsync(session(std::string(64, 'b'), "bob", kT0 + 1h)));
  EXPECT_EQ(put.Kind(), ErrorKind::Unavailable);
  EXPECT_NE(put.Text().find("OOM"), std::string::npos) << put.Text();
  Result<std::optional<Session>> got = get(*a_, tokenA_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_NE(*got, std::nullopt);
  ASSERT_EQ(raw({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  EXPECT_FALSE(RunTask(a_->PutAsync(session(std::string(64, 'b'), "bob", kT0 + 1h))));
  EXPECT_TRUE(log.Holding("会话存储").empty()) << ::testing::PrintToString(log.Holding("会话存储"));
}

TEST_F(RedisStore, AHangingRedisIsUnavailableAfterTheCommandTimeoutNotAnEndlessWait) {
  ASSERT_FALSE(RunTask(a_->PutAsync(session(tokenA_, "alice", kT0 + 1h))));
  clockA_.Advance(1s);  // past the remembered lookup
  ASSERT_EQ(::kill(redis_.pid(), SIGSTOP), 0);
  Result<std::optional<Session>> got = get(*a_, tokenA_);
  ::kill(redis_.pid(), SIGCONT);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Kind(), ErrorKind::Unavailable);
  // Awake again: found, once the backoff has passed.
  for (int i = 0; i < 100 && !got.ok(); ++i) {
    clockA_.Advance(1s);
    got = get(*a_, tokenA_);
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_NE(*got, std::nullopt);
}

TEST_F(RedisStore, AWrongPasswordIsUnavailableAndNeverShown) {
  auto wrong = NewRedisSessions(addressOf(redis_, "not-the-password"), clockA_);
  Result<std::optional<Session>> got = get(*wrong, tokenA_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Kind(), ErrorKind::Unavailable);
  EXPECT_EQ(got.error().Text().find("not-the-password"), std::string::npos) << got.error().Text();
}

TEST(RedisAddress, ParsesTheURLAndNeverShowsThePassword) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port, db;
    std::string user, password;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, 2, "", ""},
      {"redis://cache", true, "cache", 6379, 0, "", ""},
      {"redis://:pa%40ss/word@cache:7000/", true, "cache", 7000, 0, "", "pa@ss/word"},
      {"redis://gw:pw@[::1]:7001/3", true, "::1", 7001, 3, "gw", "pw"},
      {"http://cache:6379", false, "", 0, 0, "", ""},
      {"redis://:secret@:6379", false, "", 0, 0, "", ""},
      {"redis://cache:0", false, "", 0, 0, "", ""},
      {"redis://cache:6379/x", false, "", 0, 0, "", ""},
      {"redis://:bad%zzsecret@cache", false, "", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    Result<RedisAddress> a = RedisAddress::Parse(c.url);
    ASSERT_EQ(a.ok(), c.ok) << c.url;
    if (!a) {
      EXPECT_EQ(a.error().Text().find("secret"), std::string::npos) << a.error().Text();
      continue;
    }
    EXPECT_EQ(a->Host, c.host) << c.url;
    EXPECT_EQ(a->Port, c.port) << c.url;
    EXPECT_EQ(a->DB, c.db) << c.url;
    EXPECT_EQ(a->User, c.user) << c.url;
    EXPECT_EQ(a->Password, c.password) << c.url;
    if (!c.password.empty()) {
      EXPECT_EQ(a->Redacted().find(c.password), std::string::npos) << a->Redacted();
    }
  }
  EXPECT_EQ(RedisAddress::Parse("redis://u:pw@[::1]:7001/3")->Redacted(), "redis://[::1]:7001/3");
}

}  // namespace
}  // namespace velmo::identity
