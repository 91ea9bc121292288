// Drives the real velmo-serve binary: start-up lines, fatal settings, probes,
// static files, the route matcher's redirects, security headers, access log
// and the shutdown sequence.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "GatewayProcess.h"
#include "net/server/Server.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

// An in-process upstream: answers "/slow" after a second, everything else at once.
class Upstream {
 public:
  Upstream() {
    net::ServerConfig cfg;
    // Port 0 lets the system pick a free port, so url() has to ask the server for its bound
    // address instead of reading it from the config.
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<net::Server>(
        cfg, net::HandlerFunc([this](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
          // Counted before the delay below, so a test can tell that "/slow" has arrived while its
          // answer is still outstanding.
          hits_++;
          if (r.path == "/slow") {
            // The timer suspends only this coroutine: it waits on the server's own executor rather
            // than blocking a thread.
            net::asio::steady_timer t(co_await net::asio::this_coro::executor, std::chrono::seconds(1));
            co_await t.async_wait(net::asio::use_awaitable);
          }
          // Echoing the target shows the tests which path the gateway forwarded, after it has
          // taken its own prefix off.
          std::string body = "upstream saw " + r.target;
          (void)co_await w.Write(body);
        }));
    // Listening happens here, before the thread starts, so the port is bound and url() is usable
    // as soon as the constructor returns. A false result means success.
    EXPECT_FALSE(server_->Listen());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Upstream() {
    // Shutdown has to come before the join, because the thread sits in Serve() until the server
    // stops. The join has to come before the members go, since destroying a joinable std::thread
    // ends the process.
    server_->Shutdown(std::chrono::seconds(1));
    thread_.join();
  }
  std::string url() const { return "http://" + server_->LocalAddr(); }
  int hits() const { return hits_; }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  // Atomic because the handler increments it on the server's thread while the test polls it from
  // another.
  std::atomic<int> hits_{0};
};

TEST(Startup, FixedUpstreamServesProbesStaticFilesAndForwards) {
  Upstream up;
  TempDir dir;
  dir.Write("index.html", "<h1>hi</h1>");
  dir.Write("app.js", "console.log(1)");
  // The log switch is given in capitals on purpose: the access lines expected at the end show that
  // "TRUE" turns it on.
  GatewayProcess gw({{"VELMO_UPSTREAM", up.url()}, {"VELMO_STATIC_DIR", dir.path.string()},
                     {"VELMO_ACCESS_LOG", "TRUE"}});
  ASSERT_TRUE(gw.Start()) << gw.Log();

  std::string log = gw.Log();
  EXPECT_NE(log.find("身份模式: single(直连上游 " + up.url() + ",不托管进程)"), std::string::npos) << log;
  EXPECT_NE(log.find("velmo-serve: http://127.0.0.1:" + std::to_string(gw.port()) + "  (API /velmo-api,静态 " +
                     dir.path.string() + ")"),
            std::string::npos)
      << log;

  struct Case {
    std::string target;
    int status;
    std::string body;      // exact body, when not empty
    std::string location;  // expected Location, when not empty
  };
  // Only the exact probe paths are answered by the gateway. With a trailing slash,
  // "/velmo-api/healthz/" is forwarded as "/healthz/", and the bare prefix "/velmo-api" reaches
  // the upstream as "/". Paths that are not in clean form get a 301 to the clean one, with the
  // query kept.
  const Case cases[] = {
      {"/velmo-api/healthz", 200, R"({"ok":true})", ""},
      {"/velmo-api/healthz/ready", 200, R"({"ok":true})", ""},
      {"/velmo-api/whoami", 200, "upstream saw /whoami", ""},  // no resolver: forwarded
      {"/velmo-api", 200, "upstream saw /", ""},
      {"/velmo-api/healthz/", 200, "upstream saw /healthz/", ""},
      {"/app.js", 200, "console.log(1)", ""},
      {"/", 200, "<h1>hi</h1>", ""},
      {"/missing.css", 404, "404 page not found\n", ""},
      {"//app.js", 301, "", "/app.js"},
      {"/velmo-api/a/../healthz?x=1", 301, "", "/velmo-api/healthz?x=1"},
      {"/index.html", 301, "", "/"},
  };
  for (const auto& c : cases) {
    Response res = Get(gw.port(), c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.target;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(res.header("location"), c.location) << c.target;
    }
    // Checked for each case, so the headers must be on forwarded answers, static files, redirects
    // and the 404 alike.
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(res.header("referrer-policy"), "no-referrer") << c.target;
  }
  // A client can have its answer before the access line shows up in the captured log, hence a wait
  // instead of a single look. The line carries the target as it was sent, so "//app.js" keeps both
  // slashes.
  EXPECT_TRUE(gw.WaitForLog("GET /velmo-api/healthz 200 ", 2)) << gw.Log();
  EXPECT_TRUE(gw.WaitForLog("GET //app.js 301 ", 2)) << gw.Log();
  EXPECT_TRUE(gw.WaitForLog("GET /missing.css 404 ", 2)) << gw.Log();
}

TEST(Startup, SigtermDrainsSlowRequestAndExitsZero) {
  Upstream up;
  GatewayProcess gw({{"VELMO_UPSTREAM", up.url()}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  // The request needs a thread of its own, because this one must send the signals while it is in
  // flight. The loop that follows holds them back until the upstream has the request; a signal
  // sent sooner could stop the gateway before there was anything to drain.
  auto slow = std::async(std::launch::async, [&] { return Get(gw.port(), "/velmo-api/slow"); });
  while (up.hits() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gw.Signal(SIGTERM);
  gw.Signal(SIGTERM);  // a second signal changes nothing
  // The limit must exceed the second that the upstream takes for "/slow", as the gateway may exit
  // only after passing that answer on.
  EXPECT_EQ(gw.WaitExit(6), 0) << gw.Log();
  Response res = slow.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "upstream saw /slow");
  EXPECT_NE(gw.Log().find("收到退出信号,回收用户进程…"), std::string::npos);
}

// A signal that is pending when the process begins (blocked across the fork
// and the exec, so it waits for the process's first chance to take it) meets
// start-up at its earliest moment: it must still lead to the orderly shutdown.
TEST(Startup, SignalDuringStartUpShutsDownInOrder) {
  TempDir data;
  struct Case {
    std::string mode;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"fixed upstream", {{"VELMO_UPSTREAM", "http://127.0.0.1:9"}}},
      {"managed single", {{"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()}}},
      {"header", {{"VELMO_IDENTITY", "header"}, {"VELMO_BIN", ZB_BIN_PATH}, {"VELMO_DATA", data.path.string()}}},
  };
  for (const auto& c : cases) {
    // Three modes times two signals gives six runs, each with a fresh gateway; the two managed
    // modes share one data directory.
    for (int sig : {SIGTERM, SIGINT}) {
      GatewayProcess gw(c.env);
      sigset_t set;
      sigset_t old;
      sigemptyset(&set);
      sigaddset(&set, sig);
      // A forked child inherits the mask of the thread that forks, and exec keeps it, so the block
      // must be in place before Start().
      pthread_sigmask(SIG_BLOCK, &set, &old);
      (void)gw.Start("");
      // The child still has the signal blocked here unless it has already unblocked it itself, so
      // the signal stays pending instead of killing the process by default action.
      gw.Signal(sig);
      // Puts the test's own mask back, so that neither this process nor children started later
      // keep the signal blocked.
      pthread_sigmask(SIG_SETMASK, &old, nullptr);

      EXPECT_EQ(gw.WaitExit(10), 0) << c.mode << " " << sig << "\n" << gw.Log();
      std::string log = gw.Log();
      EXPECT_NE(log.find("收到退出信号,回收用户进程…"), std::string::npos) << c.mode << "\n" << log;
      // An orderly stop must not be logged as though serving had failed.
      EXPECT_EQ(log.find("server closed"), std::string::npos) << c.mode << "\n" << log;
    }
  }
}

TEST(Startup, FatalSettingsExitWithStatusOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  };
  // Identity names are case-sensitive: "Header" is refused although "header" is a valid mode. For
  // the upstream only the fixed start of the message is compared, not the detail after the colon.
  const Case cases[] = {
      {{{"VELMO_IDENTITY", "Header"}}, "未知 VELMO_IDENTITY: Header(可选 single|header|sso)"},
      {{{"VELMO_IDENTITY", "SSO"}}, "未知 VELMO_IDENTITY: SSO(可选 single|header|sso)"},
      {{{"VELMO_UPSTREAM", "127.0.0.1:8080"}}, "VELMO_UPSTREAM 非法: "},
      {{{"VELMO_UPSTREAM", "http://a/%zz"}}, "VELMO_UPSTREAM 非法: "},
      // A port is digits only; what follows an authority is a path beginning with "/".
      {{{"VELMO_UPSTREAM", "http://127.0.0.1:port/"}}, "VELMO_UPSTREAM 非法: "},
      {{{"VELMO_UPSTREAM", "http://127.0.0.1:80x/"}}, "VELMO_UPSTREAM 非法: "},
      {{{"VELMO_UPSTREAM", "http://[::1]:x"}}, "VELMO_UPSTREAM 非法: "},
      {{{"VELMO_UPSTREAM", "//127.0.0.1:port/"}}, "VELMO_UPSTREAM 非法: "},
  };
  for (const auto& c : cases) {
    GatewayProcess gw(c.env);
    EXPECT_FALSE(gw.Start());
    EXPECT_EQ(gw.WaitExit(5), 1);
    EXPECT_NE(gw.Log().find(c.line), std::string::npos) << gw.Log();
  }
}

TEST(Startup, UrlReferencesAreAccepted) {
  // A host name and port without a scheme is a URI whose scheme is the host name.
  for (std::string upstream : {"localhost:8080", "http://127.0.0.1:/", "http://127.0.0.1:9?x=1#f", "//127.0.0.1:9"}) {
    GatewayProcess gw(std::map<std::string, std::string>{{"VELMO_UPSTREAM", upstream}});
    ASSERT_TRUE(gw.Start()) << gw.Log();
    EXPECT_NE(gw.Log().find("身份模式: single(直连上游 " + upstream + ",不托管进程)"), std::string::npos) << gw.Log();
    gw.Signal(SIGINT);
    EXPECT_EQ(gw.WaitExit(6), 0);
  }
}

// Whether a process of user uid can read pid's environment (in a child that
// takes that uid: this test runs as root, who reads everything).
bool environReadableAs(uid_t uid, int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because once the uid is no longer root the process may not change its
    // gid. Status 2 keeps a failed switch apart from status 1, "not readable".
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // Both the open and a one-byte read must succeed; an empty file would still count as readable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    ::_exit(fd >= 0 && ::read(fd, &c, 1) >= 0 ? 0 : 1);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  // Without this check a child that could not change its uid would return false and pass for proof
  // that the environment is protected.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 2) << "could not become uid " << uid;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The gateway holds tokens and secrets (its environment among them): another
// process of its own user may neither read its memory nor its environment.
TEST(Startup, OtherProcessesOfTheSameUserCannotReadTheGateway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the gateway as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  // Writes a wrapper script that drops to uid and gid 65534 and then runs the program. Each step
  // is an exec, so the pid of the started script stays the pid of the program itself.
  const auto asNobody = [&](const std::string& name, const std::string& program) {
    dir.Write(name, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + program + "\n");
    fs::permissions(dir.path / name, fs::perms::owner_all);
    return (dir.path / name).string();
  };
  // The comparison: an ordinary process of that user is readable by it.
  GatewayProcess other({}, asNobody("sleep.sh", "/bin/sleep 30"));
  ASSERT_TRUE(other.Start(""));
  // Until the last exec the pid still belongs to the shell or to setpriv, which start as root and
  // would spoil the comparison. The wait is at most 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && ProcCmdline(other.pid()) != std::vector<std::string>{"/bin/sleep", "30"}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Shows that the probe can succeed at all; only then does its false result for the gateway mean
  // anything.
  ASSERT_TRUE(environReadableAs(kNobody, other.pid()));

  GatewayProcess gw({{"VELMO_UPSTREAM", "http://127.0.0.1:9"}, {"VELMO_ADMIN_TOKEN", "s3cret-admin"}},
                    asNobody("gw.sh", VELMO_BIN_PATH));
  ASSERT_TRUE(gw.Start()) << gw.Log();
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(gw.pid()) + "/environ").c_str(), &st), 0);
  // The gateway runs as uid 65534, so an owner of 0 comes from its not being dumpable and not from
  // the user it runs as.
  EXPECT_EQ(st.st_uid, 0u) << "a process that is not dumpable has its /proc files owned by root";
  EXPECT_FALSE(environReadableAs(kNobody, gw.pid()));
  // It still serves, and stops in order.
  EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz").status, 200);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(6), 0) << gw.Log();
}

TEST(Startup, ListenFailureIsFatal) {
  Upstream up;
  GatewayProcess first({{"VELMO_UPSTREAM", up.url()}});
  ASSERT_TRUE(first.Start());
  // The first gateway is still running and holds this port, so the second one's bind must fail.
  GatewayProcess second({{"VELMO_UPSTREAM", up.url()}, {"ADDR", "127.0.0.1:" + std::to_string(first.port())}});
  (void)second.Start("");
  EXPECT_EQ(second.WaitExit(5), 1);
  EXPECT_NE(second.Log().find("address already in use"), std::string::npos) << second.Log();
}

TEST(Startup, BadInputGetsAnAnswerNotACrash) {
  Upstream up;
  GatewayProcess gw({{"VELMO_UPSTREAM", up.url()}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  struct Case {
    std::string bytes;
    std::string statusLine;
  };
  // The bad chunk size only has to give some 4xx, so its expected line stops after the "4". The
  // last header has 1100000 bytes in one value, more than the 1048576 of 1 MiB.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /velmo-api/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"POST /velmo-api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 4"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(gw.port(), c.bytes, 3);
    // substr() accepts a reply shorter than the expected prefix, so an empty answer fails the
    // comparison instead of throwing.
    EXPECT_EQ(got.substr(0, c.statusLine.size()), c.statusLine) << got.substr(0, 200);
  }
  EXPECT_EQ(Get(gw.port(), "/velmo-api/healthz").status, 200);  // still serving
}

// One field's name or value may have up to 65000 bytes, the whole header 1 MiB.
TEST(Startup, FieldAndHeaderLimits) {
  // Nothing needs to listen on the upstream address, because the gateway answers the health probe
  // itself.
  GatewayProcess gw(std::map<std::string, std::string>{{"VELMO_UPSTREAM", "http://127.0.0.1:9"}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  auto request = [](const std::string& fields) {
    return "GET /velmo-api/healthz HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n";
  };
  std::string manyFields;
  // Each field takes about 65008 bytes with its name, separator and line end, so sixteen come to
  // about 1040100, some 8400 below 1048576. One more field of that size goes over the limit,
  // although no single value exceeds 65000.
  for (int i = 0; i < 16; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(65000, 'v') + "\r\n";
  struct Case {
    std::string name;
    std::string fields;
    std::string statusLine;
  };
  const Case cases[] = {
      {"value of 65000 bytes", "X-Big: " + std::string(65000, 'a') + "\r\n", "HTTP/1.1 200"},
      {"value of 65001 bytes", "X-Big: " + std::string(65001, 'a') + "\r\n", "HTTP/1.1 431"},
      {"name of 65000 bytes", std::string(65000, 'n') + ": v\r\n", "HTTP/1.1 200"},
      {"name of 65001 bytes", std::string(65001, 'n') + ": v\r\n", "HTTP/1.1 431"},
      {"fields adding up to just under 1 MiB", manyFields, "HTTP/1.1 200"},
      {"fields adding up to more than 1 MiB", manyFields + "X-More: " + std::string(65000, 'v') + "\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(gw.port(), request(c.fields), 5);
    EXPECT_EQ(got.substr(0, c.statusLine.size()), c.statusLine) << c.name << ": " << got.substr(0, 200);
  }
}

}  // namespace
}  // namespace velmo::testing
