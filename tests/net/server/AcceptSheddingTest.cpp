// The accept loop near and at the limit on open files: a new connection is
// closed at once instead of waiting in the kernel's queue, and the
// connections already open are served on.
#include "base/Sanitizers.h"
#include "net/server/AcceptShedding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/UniqueFd.h"
#include "net/LiveServer.h"
#include "support/RawClient.h"

namespace velmo::net::testing {
namespace {

// The process's soft limit on open files, set for a test and restored after it.
class FileLimit {
 public:
  FileLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0); }
  ~FileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

  bool Set(rlim_t soft) {
    rlimit lim = old_;
    lim.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
  }
  void Restore() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0); }
  // The number the next descriptor gets.
  static int LowestFree() {
    const int fd = ::dup(0);
    if (fd >= 0) ::close(fd);
    return fd;
  }

 private:
  rlimit old_{};
};

sockaddr_in loopback(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Whether the server ends the connection (end of input or a reset) within
// the wait; a connection left in the kernel's queue only sees the wait run out.
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(AcceptShedding, ANewClientIsClosedWhenNoDescriptorIsLeftAndExistingOnesAreServed) {
#ifdef VELMO_ASAN
  GTEST_SKIP() << "needs a build without sanitizers: their checks need descriptors of their own";
#endif
  LiveServer srv([](ResponseWriter& w, Request& r) -> Task<void> { (void)co_await w.Write("hello " + r.path); });
  RawClient existing(srv.addr());
  ASSERT_TRUE(existing.connected());
  ASSERT_TRUE(existing.Send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(existing.ReadResponse());
  // Made now: connecting it later takes no descriptor of this process.
  UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(late);
  const sockaddr_in sa = loopback(srv.addr());

  FileLimit limit;
  ASSERT_TRUE(limit.Set(static_cast<rlim_t>(FileLimit::LowestFree())));  // not one left
  ASSERT_EQ(::connect(late.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_TRUE(closedByServer(late.get())) << "accepted and closed, not left waiting";
  ASSERT_TRUE(existing.Send("GET /meanwhile HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto meanwhile = existing.ReadResponse();
  ASSERT_TRUE(meanwhile) << "an open connection is served on";
  EXPECT_EQ(meanwhile->body, "hello /meanwhile");
  limit.Restore();

  RawClient after(srv.addr());
  ASSERT_TRUE(after.connected());
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = after.ReadResponse();
  ASSERT_TRUE(res) << "with descriptors back, new clients are served again: the reserve was taken again";
  EXPECT_EQ(res->body, "hello /after");
  // And once more out of them: the reserve is there for the next time too.
  UniqueFd again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(again);
  ASSERT_TRUE(limit.Set(static_cast<rlim_t>(FileLimit::LowestFree())));
  ASSERT_EQ(::connect(again.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_TRUE(closedByServer(again.get()));
}

TEST(AcceptShedding, ClosesConnectionsWithinTheMarginOfTheLimit) {
  FileLimit limit;
  const int lowest = FileLimit::LowestFree();
  ASSERT_GE(lowest, 0);
  const rlim_t low = static_cast<rlim_t>(lowest) + 64;
  ASSERT_TRUE(limit.Set(low));
  AcceptShedding shedding;
  const int margin = static_cast<int>(AcceptShedding::Margin(low));
  EXPECT_FALSE(shedding.TooNear(static_cast<int>(low) - margin - 1));
  EXPECT_TRUE(shedding.TooNear(static_cast<int>(low) - margin));
  EXPECT_TRUE(shedding.TooNear(static_cast<int>(low) - 1));
  limit.Restore();
  EXPECT_FALSE(shedding.TooNear(static_cast<int>(low) - 1)) << "a limit raised meanwhile counts";
}

// Two I/O threads at the limit: while one has its reserve given up, what the
// other accepts may hold the reserve's number. Kept, that connection would
// leave the first thread without a reserve for good; and a thread that lost
// its reserve all the same takes it back with the next number it gets.
TEST(AcceptShedding, NoThreadKeepsAnotherThreadsReserveAndALostReserveComesBack) {
#ifdef VELMO_ASAN
  GTEST_SKIP() << "needs a build without sanitizers: their checks need descriptors of their own";
#endif
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  AcceptShedding shedding, other;
  // What the other thread accepts; a kept one is closed by the test.
  auto admit = [&](std::uint64_t ticket) {
    const int fd = ::dup(0);
    const bool kept = other.Admit(fd, ticket);
    if (kept) ::close(fd);
    return kept;
  };

  const auto before = AcceptShedding::Ticket();
  const int accepted = ::dup(0);  // what a thread without its reserve accepts at the limit
  ASSERT_GE(accepted, 0);
  FileLimit limit;
  ASSERT_TRUE(limit.Set(static_cast<rlim_t>(FileLimit::LowestFree())));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(shedding.ShedOne(listener.get(), "test"), AcceptShedding::Shed::one);
  EXPECT_EQ(shedding.ShedOne(listener.get(), "test"), AcceptShedding::Shed::noneWaiting)
      << "the reserve was taken again";
  // Made with no descriptor to spare: without a reserve.
  AcceptShedding lost, lostTillLater;
  EXPECT_FALSE(lost.Admit(accepted, AcceptShedding::Ticket())) << "at the limit its number becomes the reserve";
  EXPECT_EQ(::dup(0), -1) << "held by the reserve now";
  limit.Restore();
  EXPECT_FALSE(admit(before)) << "its accept overlapped the shedding: closed at once";
  EXPECT_TRUE(admit(AcceptShedding::Ticket())) << "an accept after it, far from the limit, is kept";

  const int fd = ::dup(0);
  EXPECT_TRUE(lostTillLater.Admit(fd, AcceptShedding::Ticket()))
      << "with descriptors to spare the reserve is taken again and the connection kept";
  ::close(fd);
}

TEST(AcceptShedding, MarginIsASixteenthOfTheLimitWithinBounds) {
  struct Case {
    rlim_t limit;
    rlim_t margin;
  };
  const Case cases[] = {{64, 16}, {256, 16}, {1024, 64}, {65536, 1024}, {1048576, 1024}};
  for (const auto& c : cases) EXPECT_EQ(AcceptShedding::Margin(c.limit), c.margin) << c.limit;
}

}  // namespace
}  // namespace velmo::net::testing
