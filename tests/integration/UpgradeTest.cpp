// Live upgrades through the real binary: SIGUSR2 makes the gateway start the
// program now at its own path and hand it the listening socket, every running
// backend and the sessions, under steady load; and what happens when the new
// program fails.
//
// The gateway runs from a copy of the binary in the test's folder, so that the
// test can put another program at that path. This test process is a
// subreaper: the successor and the backends, orphaned when the old gateway
// exits, become its children and are reaped here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "GatewayProcess.h"
#include "WsClient.h"
#include "support/RedisServer.h"
#include "net/HookReceiver.h"
#include "net/TlsTestKit.h"
#include "support/RawClient.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using net::testing::RawClient;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace json = boost::json;

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

std::string request(const std::string& target, const std::string& uid, bool close = false) {
  return "GET " + target + " HTTP/1.1\r\nHost: gw\r\nX-PLX-UID: " + uid + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Live processes (no zombies) whose command line mentions text.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> out;
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const std::string& arg : ProcCmdline(std::stoi(name)))
      if (arg.find(text) != std::string::npos) {
        out.push_back(std::stoi(name));
        break;
      }
  }
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  const auto deadline = SteadyClock::now() + bound;
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Steady load on the gateway until stopped: one kept-alive connection per
// uid of `kept`, and one client that opens a new connection for every
// request (uid `fresh`). Every answer must be a 200. A kept-alive connection
// that the server closes between two requests is opened again and the
// request sent again, as HTTP clients do for a request that no byte of an
// answer has come for; a fresh connection gets no second try, so a refused
// connection counts.
class Load {
 public:
  Load(int port, std::vector<std::string> kept, std::string fresh) : addr_("127.0.0.1:" + std::to_string(port)) {
    for (auto& uid : kept) threads_.emplace_back([this, uid] { keptAlive(uid); });
    threads_.emplace_back([this, fresh] { newConnections(fresh); });
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int requests() const { return requests_; }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void fail(const std::string& what) {
    std::lock_guard lock(mu_);
    failures_.push_back(what);
  }
  void keptAlive(const std::string& uid) {
    std::unique_ptr<RawClient> c;
    int served = 0;  // on the current connection
    while (!stop_) {
      for (int attempt = 0;; ++attempt) {
        if (!c) {
          c = std::make_unique<RawClient>(addr_);
          served = 0;
          if (!c->connected()) {
            fail(uid + ": connection refused");
            c.reset();
            break;
          }
        }
        std::optional<net::testing::RawResponse> res;
        if (c->Send(request("/velmo-api/v1/echo", uid))) res = c->ReadResponse();
        if (!res && served > 0 && attempt == 0) {
          c.reset();  // closed by the server while idle: the request again, on a new connection
          continue;
        }
        ++requests_;
        if (!res) {
          fail(uid + ": no answer on a new connection");
          c.reset();
        } else {
          if (res->status != 200) fail(uid + ": status " + std::to_string(res->status) + " " + res->body);
          ++served;
          if (res->Get("Connection") == "close") c.reset();
        }
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  void newConnections(const std::string& uid) {
    while (!stop_) {
      auto res = net::testing::RoundTrip(addr_, request("/velmo-api/v1/echo", uid, true));
      ++requests_;
      if (!res)
        fail(uid + ": no answer (refused or dropped)");
      else if (res->status != 200)
        fail(uid + ": status " + std::to_string(res->status) + " " + res->body);
      std::this_thread::sleep_for(2ms);
    }
  }

  const std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(dir.path / "bin");
    ASSERT_TRUE(install(VELMO_BIN_PATH));
    // The box its backends run in lies beside the gateway, as a package installs them.
    fs::copy_file(fs::path(VELMO_BIN_PATH).parent_path() / "velmo-box", dir.path / "bin" / "velmo-box");
    portMin = FreePortRange(6);
    ASSERT_NE(portMin, 0);
  }
  void TearDown() override {
    for (int pid : successors) ::kill(pid, SIGKILL);
    // Whatever was orphaned to us (successors, backends, watchdogs) ends and is reaped.
    for (int pid : processesMentioning(dir.path.string())) ::kill(pid, SIGKILL);
    const auto deadline = SteadyClock::now() + 10s;
    while (SteadyClock::now() < deadline) {
      pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r < 0) break;  // no children left
      if (r == 0) std::this_thread::sleep_for(20ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Puts a copy of `from` at the gateway's path: a new file, renamed over the
  // old one, as a package upgrade does.
  bool install(const fs::path& from) {
    const fs::path tmp = dir.path / "bin" / "velmo-serve.new";
    std::error_code ec;
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::permissions(tmp, fs::perms::owner_all, ec);
    fs::rename(tmp, binary(), ec);
    return !ec;
  }
  // A shell script at the gateway's path.
  void installScript(const std::string& body) {
    const fs::path script = dir.path / "script";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n" << body << "\n";
    }
    ASSERT_TRUE(install(script));
  }
  fs::path binary() const { return dir.path / "bin" / "velmo-serve"; }

  // Installs the program afresh and upgrades the gateway the test started:
  // the first successor's pid once the old process reported the hand-over
  // (recorded for TearDown), 0 with the test failed otherwise.
  int upgradeStarted(GatewayProcess& gw) {
    if (!install(VELMO_BIN_PATH)) {
      ADD_FAILURE() << "cannot install the program";
      return 0;
    }
    gw.Signal(SIGUSR2);
    if (!gw.WaitForLog("升级完成", 20)) {
      ADD_FAILURE() << "no hand-over: " << gw.Log();
      return 0;
    }
    const int next = successorPid(gw.Log(), 1);
    if (next <= 0) ADD_FAILURE() << "no successor named: " << gw.Log();
    if (next > 0) successors.push_back(next);
    return next;
  }
  // The same for a successor: upgrades `pid`, the n-th process after the
  // one the test started, and waits for it to exit 0.
  int upgradeSuccessor(GatewayProcess& gw, int pid, int n) {
    if (!install(VELMO_BIN_PATH)) {
      ADD_FAILURE() << "cannot install the program";
      return 0;
    }
    ::kill(pid, SIGUSR2);
    if (!eventually([&] { return successorPid(gw.Log(), n + 1) > 0; }, 20s)) {
      ADD_FAILURE() << "no hand-over: " << gw.Log();
      return 0;
    }
    const int next = successorPid(gw.Log(), n + 1);
    successors.push_back(next);
    EXPECT_EQ(waitChild(pid, 15s), 0) << gw.Log();
    return next;
  }

  std::map<std::string, std::string> headerEnv() {
    return {{"VELMO_IDENTITY", "header"},
            {"VELMO_BIN", ZB_BIN_PATH},
            {"VELMO_DATA", (dir.path / "data").string()},
            {"VELMO_PORT_MIN", std::to_string(portMin)},
            {"VELMO_PORT_MAX", std::to_string(portMin + 5)},
            {"VELMO_ADMIN_TOKEN", "tok"},
            {"VELMO_CORS", "0"},
            {"VELMO_UPGRADE_TIMEOUT", "20s"}};
  }
  // The admin list as an upgrade keeps it: each backend's address, process,
  // state, last error and tunnels (its times, load and usage go on changing).
  static std::string statuses(int port) {
    json::object all = ParseObject(Get(port, "/velmo-api/admin/statuses", {{"Authorization", "Bearer tok"}}).body);
    json::object users;
    for (const auto& [uid, v] : all["users"].as_object()) {
      json::object kept;
      for (const char* k : {"addr", "last_error", "pid", "running", "state", "tunnels"}) kept[k] = v.at(k);
      users[uid] = std::move(kept);
    }
    return json::serialize(json::object{{"managed", all["managed"]}, {"users", std::move(users)}});
  }
  // The successor's pid from the nth (1-based) "升级完成" line; 0 before it is logged.
  static int successorPid(const std::string& log, int nth) {
    static const std::regex done("升级完成:已移交 [0-9]+ 个用户进程给新进程\\(pid ([0-9]+)\\)");
    int seen = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), done); it != std::sregex_iterator(); ++it)
      if (++seen == nth) return std::stoi((*it)[1]);
    return 0;
  }
  // Waits for our child pid (an orphaned successor) to exit; its status, -1 on timeout.
  static int waitChild(int pid, std::chrono::seconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  TempDir dir;
  int portMin = 0;
  std::vector<int> successors;
};

// Two upgrades in a row under load: keep-alive clients, new connections and an
// event stream see no failure, every backend keeps its process and no backend
// is started or stopped; the admin statuses are the same throughout. Once the
// last gateway is killed, its watchdogs end every backend.
TEST_F(Upgrade, TwoUpgradesUnderLoadKeepEveryBackendAndDropNothing) {
  HookReceiver rx;
  auto env = headerEnv();
  env["VELMO_WEBHOOK_URL"] = rx.url();
  GatewayProcess gw(env, binary().string());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  const std::vector<std::string> users{"alice", "bob", "carol", "dave"};
  for (const auto& uid : users) ASSERT_EQ(Get(gw.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", uid}}).status, 200);
  ASSERT_TRUE(rx.WaitRequests(users.size(), 10)) << gw.Log();
  const std::string before = statuses(gw.port());
  ASSERT_NE(before.find("\"running\":true"), std::string::npos) << before;

  // An event stream of 2 s, begun on the old gateway: the drain lets it end.
  std::string events;
  std::thread stream([&] {
    RawClient c("127.0.0.1:" + std::to_string(gw.port()));
    if (c.Send(request("/velmo-api/v1/sse?n=20&interval_ms=100", "dave", true))) events = c.ReadToEnd(20s);
  });
  {
    Load load(gw.port(), {"alice", "bob"}, "carol");
    std::this_thread::sleep_for(300ms);

    const int first = upgradeStarted(gw);
    ASSERT_GT(first, 0);
    EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
    stream.join();
    EXPECT_EQ(count(events, "data: {\"seq\":"), 20u) << events;

    const int second = upgradeSuccessor(gw, first, 1);
    ASSERT_GT(second, 0);
    std::this_thread::sleep_for(300ms);
    load.Stop();
    EXPECT_EQ(load.failures(), std::vector<std::string>{}) << gw.Log();
    EXPECT_GT(load.requests(), 100);
  }
  EXPECT_EQ(statuses(gw.port()), before);
  EXPECT_EQ(count(gw.Log(), "已从旧进程"), 2u) << gw.Log();
  // Each backend's way in the lifecycle lines: handed over and received at each
  // upgrade, started once, never stopped.
  for (const auto& uid : users) {
    EXPECT_EQ(count(gw.Log(), "zb server 已移交给新进程 uid=" + uid + " "), 2u) << gw.Log();
    EXPECT_EQ(count(gw.Log(), "zb server 已接收移交 uid=" + uid + " "), 2u) << gw.Log();
    EXPECT_EQ(count(gw.Log(), "zb server 请求启动 uid=" + uid + " "), 1u) << gw.Log();
  }
  EXPECT_EQ(count(gw.Log(), "zb server 已停止 "), 0u) << gw.Log();
  std::this_thread::sleep_for(300ms);  // nothing more reaches the receiver
  EXPECT_EQ(rx.Requests().size(), users.size()) << "no start or stop event for an upgrade";

  ::kill(successors.back(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return processesMentioning((dir.path / "data").string()).empty(); }))
      << "the last gateway's watchdogs end the backends";
}

// Numbered messages over one WebSocket, ten in flight at a time, until Stop:
// every echo must be the next one sent.
class EchoLoad {
 public:
  explicit EchoLoad(WsClient& ws) : ws_(ws), thread_([this] { run(); }) {}
  ~EchoLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int echoed() const { return echoed_; }
  [[nodiscard]] std::string failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void run() {
    int next = 0;
    while (!stop_) {
      for (int i = 0; i < 10; ++i)
        if (!ws_.Send("m" + std::to_string(next + i))) return fail("send of m" + std::to_string(next + i) + " failed");
      for (int i = 0; i < 10; ++i) {
        const std::string want = "m" + std::to_string(next + i);
        std::optional<std::string> got = ws_.Receive();
        if (got != want) return fail("wanted " + want + ", got " + got.value_or("the end"));
        ++echoed_;
      }
      next += 10;
    }
  }
  void fail(const std::string& what) {
    std::lock_guard lock(mu_);
    failure_ = what;
  }

  WsClient& ws_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::mutex mu_;
  std::string failure_;
  std::thread thread_;
};

// A plain WebSocket opened on the first gateway goes on through two upgrades
// in a row with every message echoed once and in order, while the gateways
// it leaves behind exit after their drain; the last one counts it as its
// backend's tunnel.
TEST_F(Upgrade, APlainWebSocketMovesThroughTwoUpgrades) {
  GatewayProcess gw(headerEnv(), binary().string());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  WsClient ws(gw.port(), "/velmo-api/v1/ws", {{"X-PLX-UID", "alice"}});
  ASSERT_EQ(ws.error(), "") << gw.Log();
  EchoLoad load(ws);
  ASSERT_TRUE(eventually([&] { return load.echoed() > 100; })) << load.failure();

  const int first = upgradeStarted(gw);
  ASSERT_GT(first, 0);
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
  int mark = load.echoed();
  EXPECT_TRUE(eventually([&] { return load.echoed() > mark + 100; })) << load.failure() << gw.Log();

  ASSERT_GT(upgradeSuccessor(gw, first, 1), 0);
  mark = load.echoed();
  EXPECT_TRUE(eventually([&] { return load.echoed() > mark + 100; })) << load.failure() << gw.Log();
  load.Stop();
  EXPECT_EQ(load.failure(), "") << gw.Log();
  EXPECT_EQ(count(gw.Log(), "已从旧进程接管 1 个隧道连接"), 2u) << gw.Log();

  const json::object st = ParseObject(statuses(gw.port()))["users"].as_object()["alice"].as_object();
  EXPECT_EQ(st.at("tunnels").as_int64(), 1) << st;
  EXPECT_EQ(ws.Echo("last"), "last");
}

// On a Unix socket: a stale file from a killed gateway is replaced at start,
// the socket and its file go over to the new process with the backends, the
// old one's exit leaves the file, and the last gateway's shutdown removes it.
TEST_F(Upgrade, AUnixSocketGoesOverAndItsFileEndsWithTheLastGateway) {
  const std::string path = (dir.path / "gw.sock").string();
  {
    // What a gateway killed with SIGKILL leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  auto env = headerEnv();
  env["ADDR"] = "unix:" + path;
  env["VELMO_SOCKET_MODE"] = "0600";
  GatewayProcess gw(env, binary().string());
  ASSERT_TRUE(gw.Start("velmo-serve: http://unix:" + path)) << gw.Log();
  const auto modeOf = [&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  };
  EXPECT_TRUE(S_ISSOCK(modeOf()));
  EXPECT_EQ(modeOf() & 07777, 0600u);
  auto echo = [&] {
    RawClient c("unix:" + path);
    if (!c.Send(request("/velmo-api/v1/echo", "alice", true))) return boost::json::object();
    std::optional<net::testing::RawResponse> res = c.ReadResponse();
    return res && res->status == 200 ? ParseObject(res->body) : boost::json::object();
  };
  boost::json::object before = echo();
  ASSERT_TRUE(before.contains("pid")) << gw.Log();
  EXPECT_FALSE(before["headers"].as_object().contains("X-Forwarded-For")) << "a Unix peer has no address";

  const int next = upgradeStarted(gw);
  ASSERT_GT(next, 0);
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
  EXPECT_EQ(modeOf() & 07777, 0600u) << "the old gateway's exit removed the new one's socket file";
  boost::json::object after = echo();
  EXPECT_EQ(after["pid"], before["pid"]) << gw.Log();

  ::kill(next, SIGTERM);
  EXPECT_EQ(waitChild(next, 15s), 0) << gw.Log();
  EXPECT_FALSE(fs::exists(path)) << gw.Log();
}

// The session made before an upgrade is still valid after it, and the metrics
// listener went over too: with sessions kept in memory only (handed over), and
// with sessions in redis (nothing to hand over: the successor finds them there).
TEST_F(Upgrade, NobodyIsLoggedOut) {
  struct Case {
    bool redis;
    std::string handedOver;
  };
  const Case cases[] = {{false, "个用户进程和 1 个会话"}, {true, "个用户进程和 0 个会话"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redis ? "redis" : "memory");
    if (c.redis && RedisServer::Binary().empty()) continue;
    RedisServer redis;
    auto env = headerEnv();
    env["VELMO_IDENTITY"] = "sso";
    env["AUTH_DEV_EMAIL"] = "abc";
    if (c.redis) {
      ASSERT_TRUE(redis.Start()) << redis.Log();
      env["VELMO_SESSIONS_REDIS"] = redis.URL();
    }
    const int metricsPort = FreePort();
    env["VELMO_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
    GatewayProcess gw(env, binary().string());
    ASSERT_TRUE(gw.Start()) << gw.Log();
    Response login = Get(gw.port(), "/velmo-api/auth/login");
    ASSERT_EQ(login.status, 302);
    const std::string line = login.header("set-cookie");
    const std::string cookie = line.substr(0, line.find(';'));
    Response who = Get(gw.port(), "/velmo-api/whoami", {{"Cookie", cookie}});
    ASSERT_EQ(who.status, 200);

    ASSERT_GT(upgradeStarted(gw), 0);
    EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
    EXPECT_NE(gw.Log().find(c.handedOver), std::string::npos) << gw.Log();
    Response after = Get(gw.port(), "/velmo-api/whoami", {{"Cookie", cookie}});
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.body, who.body);
    EXPECT_EQ(Get(metricsPort, "/metrics").status, 200) << gw.Log();
    // The successor, orphaned to us, stops its backends on SIGTERM.
    ::kill(successors.back(), SIGTERM);
    EXPECT_EQ(waitChild(successors.back(), 30s), 0);
    successors.pop_back();
  }
}

// HTTPS goes over too: the new program loads the certificate files the
// settings name (renewed meanwhile, here), and SIGHUP reloads them there.
TEST_F(Upgrade, HttpsGoesOverWithTheNewProgramLoadingTheCertificate) {
  net::tlstest::TestCa ca;
  auto renew = [&](const std::string& name) {
    const net::tlstest::Issued pair = ca.Issue("IP:127.0.0.1", name);
    dir.Write("tls/cert.pem", pair.certPem);
    dir.Write("tls/key.pem", pair.keyPem);
  };
  renew("first");
  auto env = headerEnv();
  env["VELMO_TLS_CERT"] = (dir.path / "tls/cert.pem").string();
  env["VELMO_TLS_KEY"] = (dir.path / "tls/key.pem").string();
  GatewayProcess gw(env, binary().string());
  ASSERT_TRUE(gw.Start("velmo-serve: https://")) << gw.Log();
  const auto peerName = [&] {
    net::tlstest::TlsTestClient c(gw.port(), ca.CertPem());
    return c.Get("/velmo-api/healthz").result_int() == 200 ? c.PeerName() : "no answer: " + c.error();
  };
  EXPECT_EQ(peerName(), "first");

  renew("second");
  const int next = upgradeStarted(gw);
  ASSERT_GT(next, 0);
  EXPECT_EQ(gw.WaitExit(15), 0) << gw.Log();
  EXPECT_EQ(peerName(), "second");

  renew("third");
  ::kill(next, SIGHUP);
  EXPECT_TRUE(eventually([&] { return peerName() == "third"; })) << gw.Log();
}

// A WebSocket over HTTPS cannot move (its TLS state stays in the process):
// the old gateway keeps relaying it after the upgrade, serving nothing else,
// while the new one counts it as its backend's tunnel; an operator's stop in
// the new gateway ends it, and with it the old gateway.
TEST_F(Upgrade, ATlsWebSocketStaysWithTheOldGatewayUntilItEnds) {
  net::tlstest::TestCa ca;
  const net::tlstest::Issued pair = ca.Issue("IP:127.0.0.1", "gateway");
  dir.Write("tls/cert.pem", pair.certPem);
  dir.Write("tls/key.pem", pair.keyPem);
  auto env = headerEnv();
  env["VELMO_TLS_CERT"] = (dir.path / "tls/cert.pem").string();
  env["VELMO_TLS_KEY"] = (dir.path / "tls/key.pem").string();
  GatewayProcess gw(env, binary().string());
  ASSERT_TRUE(gw.Start("velmo-serve: https://")) << gw.Log();
  auto admin = [&](const std::string& method, const std::string& target) {
    net::tlstest::TlsTestClient c(gw.port(), ca.CertPem());
    c.Send(method + " " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return c.Read();
  };
  WsClient ws(gw.port(), "/velmo-api/v1/ws", {{"X-PLX-UID", "tls-user"}}, ca.CertPem());
  ASSERT_EQ(ws.error(), "") << gw.Log();
  ASSERT_EQ(ws.Echo("before"), "before");

  ASSERT_GT(upgradeStarted(gw), 0);

  // Past the 5 s drain of ordinary requests: the tunnel keeps the old one.
  EXPECT_EQ(gw.WaitExit(7), -1) << gw.Log();
  for (int i = 0; i < 20; ++i) {
    const std::string msg = "after " + std::to_string(i);
    ASSERT_EQ(ws.Echo(msg), msg) << gw.Log();
  }
  const auto st = admin("GET", "/velmo-api/admin/statuses");
  ASSERT_EQ(st.result_int(), 200) << gw.Log();
  const json::object user = ParseObject(st.body())["users"].as_object()["tls-user"].as_object();
  EXPECT_EQ(user.at("tunnels").as_int64(), 1) << user;

  ASSERT_EQ(admin("POST", "/velmo-api/admin/stop?uid=tls-user").result_int(), 200) << gw.Log();
  EXPECT_EQ(ws.Receive(), std::nullopt) << "the stop in the new gateway ended it";
  EXPECT_EQ(gw.WaitExit(10), 0) << "its last tunnel gone, the old gateway exits\n" << gw.Log();
}

// A new program that exits at once, then one that never becomes ready (and a
// second SIGUSR2 while it is awaited): the old gateway serves on without a
// failed request, keeps its backends and guards them as before.
TEST_F(Upgrade, ANewProgramThatFailsLeavesTheOldOneServing) {
  auto env = headerEnv();
  env["VELMO_UPGRADE_TIMEOUT"] = "3s";
  GatewayProcess gw(env, binary().string());
  ASSERT_TRUE(gw.Start()) << gw.Log();
  for (const char* uid : {"alice", "bob"})
    ASSERT_EQ(Get(gw.port(), "/velmo-api/v1/echo", {{"X-PLX-UID", uid}}).status, 200);
  const std::string before = statuses(gw.port());
  {
    Load load(gw.port(), {"alice"}, "bob");

    installScript("exit 3");
    gw.Signal(SIGUSR2);
    ASSERT_TRUE(gw.WaitForLog("升级失败,继续服务", 10)) << gw.Log();
    EXPECT_NE(gw.Log().find("已退出(状态 3)"), std::string::npos) << gw.Log();

    installScript("exec sleep 61");
    gw.Signal(SIGUSR2);
    ASSERT_TRUE(gw.WaitForLog("收到升级信号", 10)) << gw.Log();
    ASSERT_TRUE(eventually([&] { return count(gw.Log(), "收到升级信号") == 2; })) << gw.Log();
    gw.Signal(SIGUSR2);
    ASSERT_TRUE(gw.WaitForLog("升级进行中,忽略本次升级信号", 10)) << gw.Log();
    ASSERT_TRUE(eventually([&] { return count(gw.Log(), "升级失败,继续服务") == 2; }, 15s)) << gw.Log();
    EXPECT_NE(gw.Log().find("未在 3s 内就绪"), std::string::npos) << gw.Log();
    EXPECT_TRUE(processesMentioning("sleep 61").empty()) << "the program that never became ready is gone";
    std::this_thread::sleep_for(300ms);
    load.Stop();
    EXPECT_EQ(load.failures(), std::vector<std::string>{}) << gw.Log();
  }
  EXPECT_EQ(statuses(gw.port()), before);
  EXPECT_EQ(gw.Log().find("已从旧进程"), std::string::npos) << gw.Log();

  // Its watchdogs are armed again: killed, it takes its backends along.
  gw.Signal(SIGKILL);
  EXPECT_NE(gw.WaitExit(10), 0);
  EXPECT_TRUE(eventually([&] { return processesMentioning((dir.path / "data").string()).empty(); }));
}

}  // namespace
}  // namespace velmo::testing
