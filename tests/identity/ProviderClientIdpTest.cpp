// The provider client against a real OAuth2 server: tests/browser/idp-server.js
// on node. Skipped where node or the server's node packages are missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/ProviderClient.h"
#include "net/client/HttpClient.h"
#include "net/url/Query.h"

namespace velmo::identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // bound of every wait for the server (sanitizer builds are slow)
const std::string kServerDir = std::string(VELMO_SOURCE_DIR) + "/tests/browser";

std::optional<std::string> findNode() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// idp-server.js as a child process: started with its arguments, waited for
// until it prints its address, ended with SIGTERM (SIGKILL if it lingers) and
// reaped on every exit. It dies with the test program too.
class IdpProcess {
 public:
  IdpProcess(const std::string& node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {node, kServerDir + "/idp-server.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
  }

  ~IdpProcess() {
    if (pid_ > 0) (void)Stop();
    if (out_ >= 0) ::close(out_);
  }

  // The base URL from the server's line "idp listening on <url>", or "" when
  // it does not come within kWait.
  std::string WaitForURL() {
    const std::string prefix = "idp listening on ";
    auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string got;
    while (out_ >= 0) {
      auto nl = got.find('\n');
      if (nl != std::string::npos) {
        std::string line = got.substr(0, nl);
        got.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "idp-server.js did not report its address; output: " << got;
    return "";
  }

  // Sends SIGTERM and reaps the process; its wait status, or -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    // The process descriptor becomes readable when the child exits.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    bool exited = false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      exited = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
      ::close(pidfd);
    }
    if (!exited) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return exited ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string authorizeQuery(const ProviderConfig& cfg, const std::string& state) {
  return net::FormEncode({{"client_id", cfg.ClientID},
                     {"redirect_uri", cfg.RedirectURL},
                     {"response_type", "code"},
                     {"scope", "read"},
                     {"state", state}});
}

// What a browser does on the login page: POST the form to the page's own URL.
Result<net::HttpClient::Response> signIn(const std::string& pageURL, const std::string& login,
                                         const std::string& password) {
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = pageURL;
  req.header.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = net::FormEncode({{"username", login}, {"password", password}});
  req.timeout = kWait;
  return net::HttpClient().Do(req);
}

TEST(ProviderClientIdp, SignInThenExchangeAndUserinfo) {
  std::optional<std::string> node = findNode();
  if (!node) GTEST_SKIP() << "node not found";
  if (!fs::exists(kServerDir + "/node_modules/@node-oauth/oauth2-server/package.json")) {
    GTEST_SKIP() << "the node packages of tests/browser are not installed (scripts/setup.sh)";
  }

  // A registered callback with a query of its own: the token step compares it
  // with the one of the authorize step, so a wrong form encoding fails there.
  ProviderConfig cfg{.ClientID = "velmo gw", .ClientSecret = "se cret&=+", .RedirectURL = "http://127.0.0.1:9/cb?a=1&b=2"};
  IdpProcess idp(*node, {"--port", "0", "--client-id", cfg.ClientID, "--client-secret", cfg.ClientSecret,
                         "--redirect-uri", cfg.RedirectURL, "--user", "ann:ann-pw:Ann Lee:ann@example.test",
                         "--user", "nomail:nomail-pw:No Mail"});
  cfg.Endpoint = idp.WaitForURL();
  ASSERT_FALSE(cfg.Endpoint.empty());
  const std::string page = cfg.Endpoint + "/login/oauth/authorize?" + authorizeQuery(cfg, "st4te");

  net::HttpClient::Request get;
  get.url = page;
  get.timeout = kWait;
  Result<net::HttpClient::Response> form = net::HttpClient().Do(get);
  ASSERT_TRUE(form.ok()) << form.error().Text();
  EXPECT_EQ(form->status, 200);
  for (const char* id : {R"(id="username")", R"(id="password")", R"(id="login")"}) {
    EXPECT_NE(form->body.find(id), std::string::npos) << id;
  }

  Result<net::HttpClient::Response> wrong = signIn(page, "ann", "not-the-password");
  ASSERT_TRUE(wrong.ok()) << wrong.error().Text();
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->header.count("Location"), 0u);

  ProviderClient client(cfg);
  struct Case {
    std::string login, password;
    User want;
  };
  const Case cases[] = {
      {"ann", "ann-pw", {.UID = "ann", .Name = "Ann Lee", .Email = "ann@example.test"}},
      {"nomail", "nomail-pw", {.UID = "nomail", .Name = "No Mail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    Result<net::HttpClient::Response> in = signIn(page, c.login, c.password);
    ASSERT_TRUE(in.ok()) << in.error().Text();
    ASSERT_EQ(in->status, 302);
    std::string location(in->header["Location"]);
    ASSERT_TRUE(location.starts_with(cfg.RedirectURL + "&code=")) << location;
    auto parsed = boost::urls::parse_uri(location);
    ASSERT_TRUE(parsed.has_value()) << location;
    auto params = parsed->params();
    ASSERT_NE(params.find("state"), params.end());
    EXPECT_EQ((*params.find("state")).value, "st4te");
    ASSERT_NE(params.find("code"), params.end());
    std::string code = (*params.find("code")).value;

    Result<std::string> token = client.Exchange(code);
    ASSERT_TRUE(token.ok()) << token.error().Text();
    Result<User> user = client.Userinfo(*token);
    ASSERT_TRUE(user.ok()) << user.error().Text();
    EXPECT_EQ(*user, c.want);

    // A code is good for one exchange; the server refuses a second one, as it does an unknown token.
    Result<std::string> again = client.Exchange(code);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), "access_token HTTP 400");
  }
  Result<User> unknown = client.Userinfo("no-such-token");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "userinfo HTTP 401");

  // Another secret: the server does not know the client.
  ProviderConfig other = cfg;
  other.ClientSecret = "wrong";
  Result<net::HttpClient::Response> in = signIn(page, "ann", "ann-pw");
  ASSERT_TRUE(in.ok() && in->status == 302);
  std::string location(in->header["Location"]);  // the view parsed below points into it
  auto parsed = boost::urls::parse_uri(location);
  ASSERT_TRUE(parsed.has_value());
  Result<std::string> refused = ProviderClient(other).Exchange((*parsed->params().find("code")).value);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Text().starts_with("access_token HTTP 4")) << refused.error().Text();

  int status = idp.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace velmo::identity
