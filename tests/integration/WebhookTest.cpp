// The lifecycle webhook through the real binary in header mode with the
// stand-in backend: the events a receiver gets for starts, failed starts and
// the shutdown, their exact bodies and signatures, and what is logged when a
// receiver fails, while the API goes on answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "GatewayProcess.h"
#include "net/HookReceiver.h"

namespace velmo::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The body with its "ts" value taken out and checked: UTC, whole seconds, "Z".
std::string withoutTs(const std::string& body) {
  static const std::regex ts(R"re("ts":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(body, m, ts)) << body;
  return std::regex_replace(body, ts, R"("ts":"T")");
}

// A download from the static files that the client never reads: the drain at
// SIGTERM waits for it, so events sent during the shutdown have time to go out.
class StalledDownload {
 public:
  explicit StalledDownload(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::write(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  }
  ~StalledDownload() { ::close(fd_); }

 private:
  int fd_ = -1;
};

class Webhook : public ::testing::Test {
 protected:
  std::map<std::string, std::string> headerEnv(const std::string& url, const std::string& secret = "") {
    portMin = FreePortRange(4);
    std::map<std::string, std::string> env{
        {"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()},
        {"VELMO_PORT_MIN", std::to_string(portMin)}, {"VELMO_PORT_MAX", std::to_string(portMin + 3)},
        {"VELMO_CORS", "0"}, {"VELMO_WEBHOOK_URL", url}};
    if (!secret.empty()) env["VELMO_WEBHOOK_SECRET"] = secret;
    return env;
  }
  static Response as(int port, const std::string& uid, const std::string& target = "/velmo-api/v1/echo") {
    return Get(port, target, {{"X-PLX-UID", uid}});
  }
  std::string addr(int offset) const { return "127.0.0.1:" + std::to_string(portMin + offset); }

  TempDir data;
  int portMin = 0;
};

// Signed events for two starts (one uid in need of escaping) and the stops at
// SIGTERM; the receiver answers 500, which is nobody's business but its own.
TEST_F(Webhook, StartsAndShutdownAreSignedOverTheExactBody) {
  const std::string secret = "s3cret & more";
  HookReceiver rx([](const HookRequest&) { return HookReceiver::Status(500); });
  auto env = headerEnv(rx.url("/velmo/events?via=test"), secret);
  env["VELMO_STATIC_DIR"] = (data.path / "static").string();
  data.Write("static/big.bin", std::string(32 << 20, 'x'));
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();

  ASSERT_EQ(as(gw.port(), "alice").status, 200) << gw.Log();
  ASSERT_TRUE(rx.WaitRequests(1, 10)) << gw.Log();
  ASSERT_EQ(as(gw.port(), "a<b&c").status, 200) << gw.Log();
  ASSERT_TRUE(rx.WaitRequests(2, 10)) << gw.Log();
  {
    StalledDownload holdsTheDrain(gw.port());
    gw.Signal(SIGTERM);
    ASSERT_TRUE(rx.WaitRequests(4, 10)) << gw.Log();
  }
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();

  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(withoutTs(got[0].body), R"({"addr":")" + addr(0) + R"(","ts":"T","type":"proc.started","uid":"alice"})");
  EXPECT_EQ(withoutTs(got[1].body),
            R"({"addr":")" + addr(1) + R"(","ts":"T","type":"proc.started","uid":"a\u003cb\u0026c"})");
  // The two stops side by side arrive in either order.
  std::set<std::string> stops{withoutTs(got[2].body), withoutTs(got[3].body)};
  EXPECT_EQ(stops, (std::set<std::string>{R"({"reason":"shutdown","ts":"T","type":"proc.stopped","uid":"alice"})",
                                          R"({"reason":"shutdown","ts":"T","type":"proc.stopped","uid":"a\u003cb\u0026c"})"}));
  for (const HookRequest& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/velmo/events?via=test");
    EXPECT_EQ(r.header.at("content-type"), "application/json");
    EXPECT_EQ(r.header.at("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header.at("x-velmo-signature"), "sha256 " + HmacHex(secret, r.body)) << r.body;
  }
  EXPECT_EQ(gw.Log().find("webhook"), std::string::npos) << gw.Log();
}

// The admin API's stop and restart are stops of one user: reason "stop". A
// stop of a uid nobody registered sends nothing.
TEST_F(Webhook, AdminStopAndRestartReportReasonStop) {
  HookReceiver rx;
  auto env = headerEnv(rx.url());
  env["VELMO_ADMIN_TOKEN"] = "tok";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  auto admin = [&](const std::string& path) {
    return Get(gw.port(), "/velmo-api/admin" + path, {{"Authorization", "Bearer tok"}}, "POST");
  };
  ASSERT_EQ(as(gw.port(), "alice").status, 200) << gw.Log();
  ASSERT_TRUE(rx.WaitRequests(1, 10)) << gw.Log();
  ASSERT_EQ(admin("/restart?uid=alice").status, 200) << gw.Log();
  ASSERT_TRUE(rx.WaitRequests(3, 10)) << gw.Log();
  ASSERT_EQ(admin("/stop?uid=alice").status, 200) << gw.Log();
  ASSERT_TRUE(rx.WaitRequests(4, 10)) << gw.Log();
  ASSERT_EQ(admin("/stop?uid=nobody").status, 200) << gw.Log();

  std::multiset<std::string> got;
  for (const HookRequest& r : rx.Requests()) got.insert(withoutTs(r.body));
  const std::string stop = R"({"reason":"stop","ts":"T","type":"proc.stopped","uid":"alice"})";
  EXPECT_EQ(got, (std::multiset<std::string>{
                     R"({"addr":")" + addr(0) + R"(","ts":"T","type":"proc.started","uid":"alice"})",
                     R"({"addr":")" + addr(1) + R"(","ts":"T","type":"proc.started","uid":"alice"})", stop, stop}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes for "nobody"
  EXPECT_EQ(rx.Requests().size(), 4u);
}

TEST_F(Webhook, AFailedStartIsReportedAsCrashedUnsignedWithoutASecret) {
  HookReceiver rx;
  auto env = headerEnv(rx.url());
  env["ZB_EXIT_AT_ONCE"] = "1";  // inherited by the backends
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_EQ(as(gw.port(), "bob").status, 503);
  ASSERT_TRUE(rx.WaitRequests(1, 10)) << gw.Log();
  HookRequest r = rx.Requests()[0];
  EXPECT_EQ(withoutTs(r.body), R"({"ts":"T","type":"proc.crashed","uid":"bob"})");
  EXPECT_EQ(r.header.at("content-type"), "application/json");
  EXPECT_EQ(r.header.count("x-velmo-signature"), 0u);
}

// A data directory that cannot be made (a plain file where "users" belongs):
// the first request's start fails with that cause, answers 503 with it and
// reports the crash; the next one is refused by the cool-down without
// another try.
TEST_F(Webhook, AnUncreatableDataDirectoryFailsTheStartIntoTheCooldown) {
  HookReceiver rx;
  auto env = headerEnv(rx.url());
  env["VELMO_USER_HOME"] = "0";
  data.Write("users", "not a directory");
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const std::string users = (data.path / "users").string();

  Response first = as(gw.port(), "alice");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "zb server 启动失败: 数据目录 " + users + " 无法创建: Not a directory\n");
  Response cooling = as(gw.port(), "alice");
  EXPECT_EQ(cooling.status, 503);
  EXPECT_EQ(cooling.body, "zb server 启动冷却中(近期连续启动失败)\n");

  ASSERT_TRUE(rx.WaitRequests(1, 10)) << gw.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and nothing after it
  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(withoutTs(got[0].body), R"({"ts":"T","type":"proc.crashed","uid":"alice"})");
}

// A receiver that never answers: its delivery ends at the 5 s limit with one
// line, and the API answers all the while.
TEST_F(Webhook, AReceiverThatNeverAnswersCostsOneDelivery) {
  HookReceiver rx([](const HookRequest&) { return HookReceiver::Hang(); });
  GatewayProcess gw(headerEnv(rx.url()));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const std::string failed = "webhook 投递失败: Operation timed out after ";

  ASSERT_EQ(as(gw.port(), "carol").status, 200) << gw.Log();
  ASSERT_TRUE(rx.WaitRequests(1, 10));
  const auto delivered = SteadyClock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(as(gw.port(), "carol").status, 200);
    EXPECT_EQ(as(gw.port(), "carol", "/velmo-api/whoami").status, 200);
    EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz").status, 200);
  }
  // All answered while the delivery still hangs.
  EXPECT_EQ(gw.Log().find(failed), std::string::npos) << gw.Log();

  ASSERT_TRUE(gw.WaitForLog(failed, 20)) << gw.Log();
  EXPECT_GE(SteadyClock::now() - delivered, std::chrono::milliseconds(4500));
  EXPECT_EQ(count(gw.Log(), "webhook"), 1u) << gw.Log();
}

TEST_F(Webhook, AURLThatCannotBeParsedIsLoggedForEachEvent) {
  GatewayProcess gw(headerEnv("http://[::1/hook"));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  EXPECT_EQ(as(gw.port(), "dave").status, 200) << gw.Log();
  EXPECT_EQ(as(gw.port(), "erin").status, 200) << gw.Log();
  const std::string line = "webhook 构建请求失败: Bad IPv6 address\n";
  auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (count(gw.Log(), line) < 2 && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count(gw.Log(), line), 2u) << gw.Log();
}

}  // namespace
}  // namespace velmo::testing
