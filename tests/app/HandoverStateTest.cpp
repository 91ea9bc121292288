/*
 * Checks the one-line text that carries backends and sessions from one process to another. The
 * first test encodes a filled state, decodes it and compares field by field, then does the same
 * with an empty state. The second feeds the decoder malformed lines and expects an error for each.
 */
#include "app/HandoverState.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(HandoverState, RoundTripsBytesAsTheyAre) {
  HandoverState st;
  zbserver::Handoff h;
  h.addr = "127.0.0.1:17400";
  h.pid = 4242;
  h.pgid = 4242;
  h.token = "t\"ok\\en\n";
  // The odd 5ns shows that idle time travels in nanoseconds; rounding to seconds would lose it.
  h.idle = 90s + 5ns;
  // A uid is whatever the front proxy sent: not necessarily UTF-8, maybe a line feed.
  st.backends.emplace_back(std::string("al\xff\xfeice\n<&>", 12), h);
  // h is reused, so bob keeps alice's token and idle time; only the address and ids differ. The
  // pgid of 0 must survive too.
  h.addr = "127.0.0.1:17401";
  h.pid = 4343;
  h.pgid = 0;
  st.backends.emplace_back("bob", h);
  identity::Session s;
  s.Token = std::string(64, 'a');
  s.User.UID = "carol";
  s.Expires = WallTime(std::chrono::sys_seconds(1'900'000'000s));
  st.sessions.emplace(s.Token, s);

  const std::string line = EncodeHandover(st);
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
  Result<HandoverState> back = DecodeHandover(line);
  ASSERT_TRUE(back) << back.error().Text();
  // Stops on a wrong count, because the loop below indexes both vectors.
  ASSERT_EQ(back->backends.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The first uid is 12 bytes, 11 written out plus the literal's closing NUL, so a zero byte is
    // compared as well.
    EXPECT_EQ(back->backends[i].first, st.backends[i].first);
    const auto& got = back->backends[i].second;
    const auto& want = st.backends[i].second;
    EXPECT_EQ(got.addr, want.addr);
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.pgid, want.pgid);
    EXPECT_EQ(got.token, want.token);
    EXPECT_EQ(got.idle, want.idle);
  }
  EXPECT_EQ(back->sessions, st.sessions);

  Result<HandoverState> empty = DecodeHandover(EncodeHandover({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->backends.empty());
  EXPECT_TRUE(empty->sessions.empty());
}

TEST(HandoverState, RefusesWhatItCannotTrust) {
  // After the non-objects come a missing list, a missing pid, a pid of 0, a numeric uid and
  // unreadable session text.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"backends":[]})",
      R"({"sessions":""})",
      R"({"backends":[{"uid":"a","addr":"127.0.0.1:1","pgid":1,"token":"t","idle_ns":0}],"sessions":""})",
      R"({"backends":[{"uid":"a","addr":"127.0.0.1:1","pid":0,"pgid":0,"token":"t","idle_ns":0}],"sessions":""})",
      R"({"backends":[{"uid":1,"addr":"127.0.0.1:1","pid":2,"pgid":2,"token":"t","idle_ns":0}],"sessions":""})",
      R"({"backends":[],"sessions":"{not a session file"})",
  };
  for (const char* line : bad) EXPECT_FALSE(DecodeHandover(line)) << line;
}

}  // namespace
}  // namespace velmo
