// Drives the real velmo-serve binary against floods from one client: idle
// kept-alive connections, connections from one address, huge partial headers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GatewayProcess.h"
#include "PrometheusText.h"
#include "base/Sanitizers.h"
#include "support/RawClient.h"

namespace velmo::testing {
namespace {

using net::testing::RawClient;

const std::string kHealth = "GET /velmo-api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A gateway of the fixed-upstream mode: its health probe is its own answer,
// which is all these tests ask of it. Its metrics page listens on metricsPort.
std::map<std::string, std::string> gatewayEnv(std::map<std::string, std::string> extra, int metricsPort) {
  extra.emplace("VELMO_UPSTREAM", "http://127.0.0.1:1");
  extra.emplace("VELMO_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
  return extra;
}

// One sample of the gateway's metrics page.
double metric(int metricsPort, const std::string& name, const PrometheusText::Labels& labels = {}) {
  Response res = Get(metricsPort, "/metrics");
  EXPECT_EQ(res.status, 200);
  return PrometheusText(res.body).Value(name, labels);
}

std::string addrOf(const GatewayProcess& gw) { return "127.0.0.1:" + std::to_string(gw.port()); }

bool healthy(RawClient& c) {
  if (!c.Send(kHealth)) return false;
  auto res = c.ReadResponse();
  return res && res->status == 200;
}

// The process's resident memory, in bytes.
std::size_t residentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A connection to the gateway from the loopback address src (any of 127/8 is ours).
int connectFrom(const char* src, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return ::close(fd), -1;
  return fd;
}

// Whether the gateway answers 200 on fd within a few seconds.
bool healthyFd(int fd) {
  if (::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kHealth.size())) return false;
  std::string in;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (in.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in.starts_with("HTTP/1.1 200");
}

TEST(ConnLimits, IdleConnectionsOfOneClientDoNotLockOutAnother) {
  const int metricsPort = FreePort();
  GatewayProcess gw(gatewayEnv({{"VELMO_MAX_CONNS", "50"}, {"VELMO_MAX_CONNS_PER_IP", "0"}}, metricsPort));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<RawClient>(addrOf(gw)));
    EXPECT_TRUE(healthy(*idle.back())) << "connection " << i;
  }
  RawClient other(addrOf(gw));
  EXPECT_TRUE(healthy(other));
  // The oldest idle ones made the room.
  EXPECT_TRUE(idle.front()->WaitClosed());
  EXPECT_TRUE(healthy(*idle.back()));
  // Each newcomer past the cap cost one idle connection, and nobody was refused.
  EXPECT_GE(metric(metricsPort, "velmo_connections_closed_for_room_total"), 11);
  EXPECT_EQ(metric(metricsPort, "velmo_connections_refused_total", {{"reason", "cap"}}), 0);
  EXPECT_GE(metric(metricsPort, "velmo_connections"), 50);
}

TEST(ConnLimits, OneAddressIsCappedAndOthersAreServed) {
  const int metricsPort = FreePort();
  GatewayProcess gw(gatewayEnv({{"VELMO_MAX_CONNS_PER_IP", "20"}}, metricsPort));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  // Connections that send nothing yet are not idle: past the cap one is
  // refused. Each I/O thread accepts for itself, so which of the 21 is the one
  // past the cap is not known.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 21; ++i) waiting.push_back(std::make_unique<RawClient>(addrOf(gw)));
  double refused = metric(metricsPort, "velmo_connections_refused_total", {{"reason", "cap"}});
  for (int i = 0; i < 200 && refused < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    refused = metric(metricsPort, "velmo_connections_refused_total", {{"reason", "cap"}});
  }
  EXPECT_EQ(refused, 1);

  const int fd = connectFrom("127.0.0.2", gw.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(healthyFd(fd));
  ::close(fd);
  int served = 0;
  for (auto& c : waiting) served += healthy(*c) ? 1 : 0;
  EXPECT_EQ(served, 20);
}

TEST(ConnLimits, HeaderModeDoesNotCapPerAddress) {
  // Every connection of the header mode comes from the front proxy's address.
  TempDir data;
  GatewayProcess gw({{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()},
                     {"VELMO_MAX_CONNS_PER_IP", "2"}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(std::make_unique<RawClient>(addrOf(gw)));
  for (auto& c : waiting) EXPECT_TRUE(healthy(*c));
}

TEST(ConnLimits, MemoryOfAHeaderFloodComesBack) {
  const int metricsPort = FreePort();
  GatewayProcess gw(gatewayEnv({{"VELMO_MAX_CONNS_PER_IP", "0"}}, metricsPort));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  for (int i = 0; i < 20; ++i) {
    RawClient c(addrOf(gw));
    ASSERT_TRUE(healthy(c));
  }
  const std::size_t start = residentBytes(gw.pid());
  ASSERT_GT(start, 0u);

  // Each just under the per-connection limit of 1 MiB, in fields within the
  // limit for one field, with no end.
  std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (part.size() < 1000 * 1024) part += "X-Fill: " + std::string(60 * 1024, 'a') + "\r\n";
  std::size_t peak = 0;
  {
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 400; ++i) {
      flood.push_back(std::make_unique<RawClient>(addrOf(gw)));
      (void)flood.back()->Send(part);  // refused ones are closed under it
      if (i % 50 == 49) peak = std::max(peak, residentBytes(gw.pid()));
    }
    // While the flood holds its connections, the gateway reads on until the budget refuses some.
    double refused = metric(metricsPort, "velmo_request_headers_refused_total");
    for (int i = 0; i < 200 && refused <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      refused = metric(metricsPort, "velmo_request_headers_refused_total");
    }
    EXPECT_GT(refused, 0) << "the header budget was never reached";
    peak = std::max(peak, residentBytes(gw.pid()));
  }
  // The address sanitizer keeps freed memory in quarantine, resident by
  // design: there the budget shows in its counts below only.
#ifndef VELMO_ASAN
  // The budget (64 MiB by default) bounds what the flood held; without it
  // the 400 headers would take 400 MiB.
  EXPECT_LT(peak, start + (128u << 20)) << "start " << start << " peak " << peak;

  // Then it goes back to the system: a gateway at rest does not keep a
  // flood's worth of memory.
  const std::size_t bound = start + (32u << 20);
  std::size_t now = residentBytes(gw.pid());
  for (int i = 0; i < 200 && now >= bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = residentBytes(gw.pid());
  }
  EXPECT_LT(now, bound) << "start " << start << " peak " << peak << " after " << now;
#endif
  RawClient after(addrOf(gw));
  EXPECT_TRUE(healthy(after));
  // What the flood held is all given back to the budget.
  double held = metric(metricsPort, "velmo_header_memory_bytes");
  for (int i = 0; i < 200 && held != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = metric(metricsPort, "velmo_header_memory_bytes");
  }
  EXPECT_EQ(held, 0);
}

}  // namespace
}  // namespace velmo::testing
