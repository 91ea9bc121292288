#include "app/HandoverChannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/TunnelNotice.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Both ends of a socket pair as channels, and a pipe whose ends travel over it.
class HandoverChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    a = std::make_unique<HandoverChannel>(UniqueFd(sp[0]));
    b = std::make_unique<HandoverChannel>(UniqueFd(sp[1]));
  }
  static std::pair<UniqueFd, UniqueFd> pipe() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    return {UniqueFd(p[0]), UniqueFd(p[1])};
  }
  // What comes out of r after writing text into w (r and w: ends of one pipe).
  static std::string through(const UniqueFd& w, const UniqueFd& r, const std::string& text) {
    EXPECT_EQ(::write(w.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    char buf[64] = {};
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  std::unique_ptr<HandoverChannel> a, b;
};

// Descriptors arrive with their line, in order, each a working copy of what was
// sent, close-on-exec; lines of several socket buffers' length (a tunnel's
// left-over bytes) keep theirs, and the next line's do not get mixed in.
TEST_F(HandoverChannelTest, DescriptorsTravelWithTheirLines) {
  auto [r1, w1] = pipe();
  auto [r2, w2] = pipe();
  auto [r3, w3] = pipe();
  const std::string big(3 << 20, 'x');  // far more than the socket holds: sent while read
  // Plain ints for the thread: a lambda may not name structured bindings in every compiler we build with.
  const int sendFirst[] = {w1.get(), r2.get()};
  const int sendSecond[] = {w3.get()};
  std::thread sender([&] {
    const auto& first = sendFirst;
    EXPECT_FALSE(a->Send("tunnel " + big, first));
    const auto& second = sendSecond;
    EXPECT_FALSE(a->Send("one", second));
    EXPECT_FALSE(a->Send("none"));
  });
  Result<std::string> l1 = b->Receive(20s);
  ASSERT_TRUE(l1) << l1.error().Text();
  EXPECT_EQ(*l1, "tunnel " + big);
  std::vector<UniqueFd> got1 = b->TakeFds(2);
  Result<std::string> l2 = b->Receive(20s);
  ASSERT_TRUE(l2);
  EXPECT_EQ(*l2, "one");
  std::vector<UniqueFd> got2 = b->TakeFds(1);
  Result<std::string> l3 = b->Receive(20s);
  sender.join();
  ASSERT_TRUE(l3);
  EXPECT_EQ(*l3, "none");
  EXPECT_TRUE(b->TakeFds(1).empty());

  ASSERT_EQ(got1.size(), 2u);
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(through(got1[0], r1, "to one"), "to one");
  EXPECT_EQ(through(w2, got1[1], "from two"), "from two");
  EXPECT_EQ(through(got2[0], r3, "three"), "three");
  for (const UniqueFd* fd : {&got1[0], &got1[1], &got2[0]})
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC) << "never on to a backend";
}

// Nothing within the limit: Poll says so without failing, Receive fails; an
// end that closed fails both at once, and Shut ends a receive under way.
TEST_F(HandoverChannelTest, SilenceAndTheOtherEndsClose) {
  Result<std::optional<std::string>> quiet = b->Poll(20ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  EXPECT_FALSE(b->Receive(20ms));

  std::thread shut([&] {
    std::this_thread::sleep_for(50ms);
    b->Shut();
  });
  EXPECT_FALSE(b->Receive(20s)) << "Shut ends the wait";
  shut.join();
  EXPECT_TRUE(a->Send("gone")) << "the other end is shut";

  a->Close();
  EXPECT_TRUE(a->Send("x")) << "an error, no SIGPIPE";
}

TEST(TunnelNotice, RoundTripsBytesAsTheyAre) {
  TunnelNotice n;
  n.id = "7";
  n.uid = std::string("al\xff\nice", 7);
  n.session.id = "s1";
  n.session.expires = WallTime(std::chrono::sys_seconds(1'900'000'000s) + 123ns);
  n.toUpstream = std::string("\0\x01\n\xff frame", 10);
  n.toClient = "";
  const std::string line = EncodeTunnelNotice(n);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  Result<TunnelNotice> back = DecodeTunnelNotice(line);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->id, n.id);
  EXPECT_EQ(back->uid, n.uid);
  EXPECT_EQ(back->session, n.session);
  EXPECT_EQ(back->toUpstream, n.toUpstream);
  EXPECT_EQ(back->toClient, n.toClient);

  for (const char* bad : {"", "{}", R"({"id":"","uid":"a","session":"","expires_ns":0,"to_upstream":"zz","to_client":""})",
                          R"({"id":"","uid":"a","session":"","expires_ns":0,"to_upstream":"abc","to_client":""})"})
    EXPECT_FALSE(DecodeTunnelNotice(bad)) << bad;
}

}  // namespace
}  // namespace velmo
