// HTTPS on the gateway's own listener through the real binary: curl trusting
// the test CA, plain HTTP to the TLS port, a renewal by SIGHUP that new
// connections see while an open one goes on, a renewal that fails, the fatal
// start-up lines, and the sso cookies' Secure flag.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "GatewayProcess.h"
#include "net/TlsTestKit.h"
#include "net/server/Server.h"

namespace velmo::testing {
namespace {

using net::tlstest::Issued;
using net::tlstest::TestCa;
using net::tlstest::TlsTestClient;

// Drives the gateway's TLS listener from outside, with curl for what a client sees and
// TlsTestClient where a connection must stay open or the peer's certificate name matters. The
// fixture issues a certificate from its own test CA and writes it to the fixed paths that the
// gateway's settings name. A renewal overwrites those files and sends SIGHUP; tests then wait for
// the log line before they connect again. Other tests give broken settings and expect exit status
// 1, or read the login cookie. The small search helper here serves the checks on logs and curl
// output.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// curl's output (body, then the status code on a line of its own) and its errors.
std::string curl(const std::string& args) {
  std::string out;
  // The shell sees args as they stand, so a caller must quote what needs it. Since 2>&1 merges the
  // error text into the result, a certificate failure can be checked in the same string as a body.
  // An answer "hi" with status 200 comes back as "hi\n200".
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("curl -sS --max-time 20 -w '\\n%{http_code}' " + args + " 2>&1").c_str(), "r"),
                                          ::pclose);
  // An empty result fails the callers' checks, which look for a status or some text.
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  return out;
}

// An in-process plain upstream that says which scheme the gateway saw.
class Upstream {
 public:
  Upstream() {
    net::ServerConfig cfg;
    // Port 0 lets the system choose a free port; url() reads the real one back from the server.
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<net::Server>(cfg, net::HandlerFunc([](net::ResponseWriter& w, net::Request& r) -> net::Task<void> {
                                              (void)co_await w.Write("proto=" + std::string(r.header["X-Forwarded-Proto"]));
                                            }));
    // Listen returns an error value that is false on success. It runs before the thread starts, so
    // url() is usable as soon as the constructor returns.
    EXPECT_FALSE(server_->Listen());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Upstream() {
    // Shutdown makes Serve return, which the join below waits for. Destroying a thread that is
    // still joinable would end the test program.
    server_->Shutdown(std::chrono::seconds(1));
    thread_.join();
  }
  std::string url() const { return "http://" + server_->LocalAddr(); }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// Holds the directory and the CA for one test. Certificates issued later in the test come from the
// same CA, so ca.pem goes on verifying them after a renewal.
class HttpsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    write("ca.pem", ca.CertPem());
    // The address must be among the certificate's names because url() connects to 127.0.0.1. The
    // second argument is the name PeerName() reports, which tells one certificate from the next.
    install(ca.Issue("IP:127.0.0.1,DNS:localhost", "first"));
  }
  void write(const std::string& name, const std::string& content) const { dir.Write(name, content); }
  // The pair the settings name, replaced in place as a renewal job does.
  void install(const Issued& pair) const {
    // Two separate writes, so for a moment the files do not match. Tests start the gateway or send
    // SIGHUP after both are done.
    write("cert.pem", pair.certPem);
    write("key.pem", pair.keyPem);
  }
  std::string path(const std::string& name) const { return (dir.path / name).string(); }
  std::map<std::string, std::string> tlsEnv() const {
    return {{"VELMO_TLS_CERT", path("cert.pem")}, {"VELMO_TLS_KEY", path("key.pem")}};
  }
  std::string url(const GatewayProcess& gw, const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(gw.port()) + target;
  }

  TempDir dir;
  TestCa ca;
};

TEST_F(HttpsListener, CurlGetsHttpsAndPlainHttpIsRefusedWhileMetricsStayPlain) {
  // Declared before the gateway, so it is destroyed after it and stays reachable while the gateway
  // runs.
  Upstream up;
  auto env = tlsEnv();
  env["VELMO_UPSTREAM"] = up.url();
  env["VELMO_STATIC_DIR"] = path("static");
  const int metricsPort = FreePort();
  env["VELMO_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
  write("static/index.html", "<h1>start</h1>");
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start("velmo-serve: https://")) << gw.Log();
  EXPECT_TRUE(has(gw.Log(), "HTTPS 证书: ")) << gw.Log();

  // Hides the fixture's ca in this test: here it is the curl option that trusts the test CA.
  const std::string ca = "--cacert " + path("ca.pem") + " ";
  EXPECT_EQ(curl(ca + url(gw, "/")), "<h1>start</h1>\n200");
  // The upstream itself is reached over plain HTTP, so "https" here tells the scheme of the
  // client's connection, passed on in X-Forwarded-Proto.
  EXPECT_EQ(curl(ca + url(gw, "/velmo-api/items")), "proto=https\n200");
  // Caps the handshake at TLS 1.2, to show that the older version is accepted too.
  EXPECT_TRUE(curl(ca + "--tls-max 1.2 " + url(gw, "/velmo-api/healthz")).ends_with("\n200"));
  // Not trusted without the CA.
  EXPECT_TRUE(has(curl(url(gw, "/")), "certificate")) << curl(url(gw, "/"));
  // Plain HTTP to the TLS port: refused with the server's own 400.
  const std::string plain = curl("http://127.0.0.1:" + std::to_string(gw.port()) + "/");
  EXPECT_TRUE(plain.ends_with("\n400")) << plain;
  EXPECT_TRUE(has(plain, "client sent an HTTP request to an HTTPS server")) << plain;
  // The metrics listener is plain HTTP as before.
  EXPECT_EQ(Get(metricsPort, "/metrics").status, 200);
}

TEST_F(HttpsListener, SighupRenewalReachesNewConnectionsAndAFailedOneKeepsThePair) {
  auto env = tlsEnv();
  env["VELMO_UPSTREAM"] = "http://127.0.0.1:9";
  GatewayProcess gw(env);
  ASSERT_TRUE(gw.Start("velmo-serve: https://")) << gw.Log();
  // Kept open through both reloads below, to compare an existing connection with new ones.
  TlsTestClient old(gw.port(), ca.CertPem());
  ASSERT_EQ(old.error(), "");
  ASSERT_EQ(old.Get("/velmo-api/healthz").result_int(), 200u);

  install(ca.Issue("IP:127.0.0.1,DNS:localhost", "second"));
  gw.Signal(SIGHUP);
  // The signal is handled at some later moment. Without this wait the next connection could still
  // get the first certificate.
  ASSERT_TRUE(gw.WaitForLog("HTTPS 证书已重新加载: ", 10)) << gw.Log();
  TlsTestClient fresh(gw.port(), ca.CertPem());
  ASSERT_EQ(fresh.error(), "");
  EXPECT_EQ(fresh.PeerName(), "second");
  EXPECT_EQ(fresh.Get("/velmo-api/healthz").result_int(), 200u);
  EXPECT_TRUE(curl("--cacert " + path("ca.pem") + " " + url(gw, "/velmo-api/healthz")).ends_with("\n200"));
  // The connection opened before goes on with the certificate it began with.
  EXPECT_EQ(old.Get("/velmo-api/healthz").result_int(), 200u);
  EXPECT_EQ(old.PeerName(), "first");

  // Half a renewal (a key of another certificate): logged, the pair stays.
  write("key.pem", ca.Issue("IP:127.0.0.1", "third").keyPem);
  gw.Signal(SIGHUP);
  // The whole message is matched, both paths included, and again it must appear before the next
  // connection is made.
  ASSERT_TRUE(gw.WaitForLog("HTTPS 证书重新加载失败,继续使用原证书: VELMO_TLS_KEY: " + path("key.pem") +
                                ": the private key does not match the certificate in " + path("cert.pem"),
                            10))
      << gw.Log();
  TlsTestClient after(gw.port(), ca.CertPem());
  ASSERT_EQ(after.error(), "");
  EXPECT_EQ(after.PeerName(), "second");
  // The search is case-sensitive: it looks for the PEM heading's capitals, so the "private key" in
  // the error message above does not match.
  EXPECT_FALSE(has(gw.Log(), "PRIVATE KEY")) << "no key material in the log";
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(10), 0) << gw.Log();
}

TEST_F(HttpsListener, FatalLinesNameTheSettingAndTheCause) {
  // A sound key from the same CA, but for another certificate: the mismatch case below needs a
  // file that parses.
  write("other.key", ca.Issue("IP:127.0.0.1").keyPem);
  write("junk.pem", "junk\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  };
  // In order: a certificate without a key, a key without a certificate, a missing file, a file
  // without PEM data, and a key that does not belong to the certificate.
  const Case cases[] = {
      {{{"VELMO_TLS_CERT", path("cert.pem")}}, "VELMO_TLS_KEY 未设置: 已设置 VELMO_TLS_CERT,两者须同时设置"},
      {{{"VELMO_TLS_KEY", path("key.pem")}}, "VELMO_TLS_CERT 未设置: 已设置 VELMO_TLS_KEY,两者须同时设置"},
      {{{"VELMO_TLS_CERT", path("none.pem")}, {"VELMO_TLS_KEY", path("key.pem")}},
       "HTTPS 证书无法使用: VELMO_TLS_CERT: " + path("none.pem") + ": No such file or directory"},
      {{{"VELMO_TLS_CERT", path("junk.pem")}, {"VELMO_TLS_KEY", path("key.pem")}},
       "HTTPS 证书无法使用: VELMO_TLS_CERT: " + path("junk.pem") + ": no PEM certificate in the file"},
      {{{"VELMO_TLS_CERT", path("cert.pem")}, {"VELMO_TLS_KEY", path("other.key")}},
       "HTTPS 证书无法使用: VELMO_TLS_KEY: " + path("other.key") + ": the private key does not match the certificate in " +
           path("cert.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    GatewayProcess gw(c.env);
    EXPECT_FALSE(gw.Start());
    // Status 1 is the gateway's own exit after the fatal line; a timeout would give -1.
    EXPECT_EQ(gw.WaitExit(5), 1);
    EXPECT_TRUE(has(gw.Log(), c.line)) << gw.Log();
  }
}

TEST_F(HttpsListener, SsoCookiesCarrySecureUnlessCookieSecureSaysOtherwise) {
  struct Case {
    std::string cookieSecure;  // empty: unset
    bool secure;
  };
  for (const Case& c : {Case{"", true}, Case{"false", false}, Case{"true", true}}) {
    SCOPED_TRACE(c.cookieSecure);
    auto env = tlsEnv();
    env["VELMO_IDENTITY"] = "sso";
    env["AUTH_DEV_EMAIL"] = "abc";
    env["VELMO_DATA"] = path("data");
    // Left out of the environment when empty, so the first case tests the default and not an empty
    // setting.
    if (!c.cookieSecure.empty()) env["COOKIE_SECURE"] = c.cookieSecure;
    GatewayProcess gw(env);
    ASSERT_TRUE(gw.Start("velmo-serve: https://")) << gw.Log();
    // With -i curl prints the response headers as well, which is where the cookie is.
    const std::string out = curl("-i --cacert " + path("ca.pem") + " " + url(gw, "/velmo-api/auth/login"));
    const auto at = out.find("Set-Cookie: velmo_session=");
    ASSERT_NE(at, std::string::npos) << out;
    // Cut to this one header line, so a Secure flag on another cookie cannot satisfy the check.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(has(line, "; Secure"), c.secure) << line;
  }
}

}  // namespace
}  // namespace velmo::testing
