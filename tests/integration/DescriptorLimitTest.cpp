// The gateway and its limit on open files, through the real binary: it
// raises the soft limit it is given to the hard one, and a client
// holding many idle connections does not stop the gateway from serving the
// users it serves already, nor leave new clients hanging.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Sanitizers.h"
#include "GatewayProcess.h"
#include "support/RawClient.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using net::testing::RawClient;
using namespace std::chrono_literals;

// Sets the soft limit on open files of another process; the hard one stays.
// Returns the one before.
rlimit setFileLimit(int pid, rlim_t soft) {
  rlimit old{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = soft;
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  return old;
}

bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// Whether the peer has ended the connection by now, without waiting.
bool endedAlready(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string echoFor(const std::string& uid) {
  return "GET /velmo-api/v1/echo HTTP/1.1\r\nHost: x\r\nX-PLX-UID: " + uid + "\r\n\r\n";
}

class DescriptorLimit : public ::testing::Test {
 protected:
  static constexpr int kPorts = 20;
  // Header mode, backends unboxed.
  std::map<std::string, std::string> headerEnv() {
    // A port for each user a test may try.
    const int portMin = FreePortRange(kPorts);
    return {{"VELMO_IDENTITY", "header"},
            {"VELMO_BIN", ZB_BIN_PATH},
            {"VELMO_DATA", (data.path / "root").string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)},
            {"VELMO_PORT_MAX", std::to_string(portMin + kPorts - 1)},
            {"VELMO_CORS", "0"},
            {"VELMO_SANDBOX", "off"}};
  }
  TempDir data;
};

TEST_F(DescriptorLimit, TheGatewayRaisesItsSoftLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 512u);
  rlimit low = own;
  low.rlim_cur = 512;  // what the gateway inherits
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  GatewayProcess gw(headerEnv());
  const bool started = gw.Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(started) << gw.Log();

  rlimit its{};
  ASSERT_EQ(::prlimit(gw.pid(), RLIMIT_NOFILE, nullptr, &its), 0);
  EXPECT_EQ(its.rlim_cur, own.rlim_max);
  EXPECT_EQ(its.rlim_max, own.rlim_max);
  EXPECT_NE(gw.Log().find("文件描述符上限: 512 → " + std::to_string(own.rlim_max) + "\n"), std::string::npos)
      << gw.Log();
}

// 300 idle connections of one client against a limit of 256: those the
// gateway cannot afford are closed at once (not left in the kernel's queue,
// where they and every client after them would hang), a user it serves
// already is served on, and once the idle ones go, new clients are served again.
TEST_F(DescriptorLimit, IdleConnectionsOfOneClientLeaveExistingUsersServedAndNewClientsClosedNotHanging) {
#ifdef VELMO_ASAN
  GTEST_SKIP() << "needs a build without sanitizers: their checks need descriptors of their own";
#endif
  GatewayProcess gw(headerEnv());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const std::string addr = "127.0.0.1:" + std::to_string(gw.port());
  RawClient alice(addr);
  ASSERT_TRUE(alice.Send(echoFor("alice")));
  auto first = alice.ReadResponse();
  ASSERT_TRUE(first && first->status == 200) << gw.Log();

  const rlimit old = setFileLimit(gw.pid(), 256);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(addr));
  // Well within the 10 s a new connection has for its first request.
  RawClient late(addr);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(late.WaitClosed(5s)) << "closed, not left waiting\n" << gw.Log();
  // Those before it were dealt with in order, before it.
  std::size_t closed = 0;
  for (auto& c : idle) closed += endedAlready(c->fd()) ? 1 : 0;
  EXPECT_GT(closed, 0u) << "some were closed at once";
  EXPECT_LT(closed, 300u) << "the gateway took as many as it can afford";

  ASSERT_TRUE(alice.Send(echoFor("alice")));
  auto meanwhile = alice.ReadResponse();
  ASSERT_TRUE(meanwhile) << gw.Log();
  EXPECT_EQ(meanwhile->status, 200) << meanwhile->body;
  EXPECT_NE(gw.Log().find("(limit 256): new connections are closed at once"), std::string::npos)
      << gw.Log();

  idle.clear();
  EXPECT_TRUE(eventually([&] {
    auto r = net::testing::RoundTrip(addr, "GET /velmo-api/whoami HTTP/1.1\r\nHost: x\r\nX-PLX-UID: carol\r\n\r\n");
    return r && r->status == 200;
  })) << "new clients are served again";
  setFileLimit(gw.pid(), old.rlim_cur);
}

}  // namespace
}  // namespace velmo::testing
