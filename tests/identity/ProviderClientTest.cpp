/*
 * Runs ProviderClient's token and profile calls against small servers inside the test process and
 * checks the result, the exact error text and the request that went out. A typical test starts a
 * server, hands its address to configFor, makes the calls and then reads what the server recorded.
 * IdpStub answers well-formed HTTP through a script, while RawOnce sends raw bytes for answers
 * that break off or stall. Two things outlive a single client object: the process-wide connection
 * pool, which the tests count connections against, and the environment variables, which ScopedEnv
 * puts back.
 */
#include "identity/ProviderClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "identity/ProviderHttp.h"
#include "net/LiveServer.h"
#include "net/TlsTestKit.h"

namespace velmo::identity {
namespace {

using namespace std::chrono_literals;
using net::asio::ip::tcp;
namespace asio = net::asio;

// The space, plus, ampersand and equals sign each change under form encoding, so a secret sent raw
// would split or alter the form. The expected body holds it as s3cr+et%2B%26%3D.
constexpr const char* kSecret = "s3cr et+&=";
constexpr const char* kCode = "c0de/with?odd=bits";
// The scripted answers and the expected Authorization header spell this value out as literals, so
// a change here must be made there too.
constexpr const char* kToken = "t0ken-xyz";

// The client ID mixes a space, a tilde and a non-ASCII letter: in the form the space becomes a
// plus, the tilde stays, and the letter becomes its two UTF-8 bytes, %C3%A9.
ProviderConfig configFor(const std::string& endpoint) {
  return {.Endpoint = endpoint, .ClientID = "gw client~\u00e9", .ClientSecret = kSecret,
          .RedirectURL = "http://h/cb?a=1&b=2"};
}

// An error text must never carry what the gateway keeps secret.
void expectNoSecrets(const std::string& text) {
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find(kCode), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

// ---- The scripted identity server -------------------------------------------------------------

struct Seen {
  // The remoteAddr field is what connections() uses to tell one client connection from another.
  std::string method, target, body, remoteAddr;
  net::Headers header;
};

// Built by position in many tests, as in {500, "", {}}, so the order status, body, header must
// stay.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> header;
};

// A server on loopback that records each request and answers it with script(request).
class IdpStub {
 public:
  using Script = std::function<Reply(const Seen&)>;

  // The handler captures this, so an IdpStub must stay at the address where it was built.
  explicit IdpStub(Script script)
      : script_(std::move(script)), server_([this](net::ResponseWriter& w, net::Request& r) { return serve(w, r); }) {}

  [[nodiscard]] std::string url() const { return "http://" + server_.addr(); }

  // Returns a copy made under the lock, so a test can go through it while the server may still be
  // adding requests.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Distinct client connections seen so far.
  std::size_t connections() {
    std::lock_guard lk(mu_);
    // Requests that share a peer address collapse into one entry: six requests over one kept-alive
    // connection give 1.
    std::set<std::string> peers;
    for (const Seen& s : seen_) peers.insert(s.remoteAddr);
    return peers.size();
  }

 private:
  // Reads the whole body first, because the script and the tests look at it as one string. A read
  // error ends the loop just as the end of the body does, and the request is then answered with
  // what came.
  net::Task<void> serve(net::ResponseWriter& w, net::Request& r) {
    Seen s{r.method, r.target, "", r.remoteAddr, r.header};
    char buf[4096];
    for (;;) {
      auto n = co_await r.body->Read(asio::buffer(buf));
      if (!n || *n == 0) break;
      s.body.append(buf, *n);
    }
    // The script needs the request intact, so it runs before s is moved into seen_. It also runs
    // outside the lock.
    Reply reply = script_(s);
    {
      // Recorded before the answer is written: once a client call has returned with that answer,
      // its request is already in seen(). The inner block releases the lock before the coroutine
      // can suspend in Write.
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
    for (const auto& [name, value] : reply.header) w.Header().insert(name, value);
    w.WriteHeader(reply.status);
    (void)co_await w.Write(reply.body);
  }

  Script script_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so that it is built after the script, mutex and list its handler uses, and
  // destroyed before them.
  net::testing::LiveServer server_;
};

Reply json(int status, std::string body) {
  return {status, std::move(body), {{"Content-Type", "application/json"}}};
}

// A server that takes one connection, reads the request, writes `answer` as
// raw bytes and then closes the connection (closeAfter) or keeps it open
// until the client goes.
class RawOnce {
 public:
  // Binding and listening happen here, before the thread starts, so a client may connect as soon
  // as the constructor returns, even if accept has not been reached yet.
  RawOnce(std::string answer, bool closeAfter) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads the
    // choice back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), closeAfter] {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The total request size to wait for. It stays at npos, which no request reaches, until the
      // blank line after the head has been found.
      std::size_t want = std::string::npos;
      while (req.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::size_t body = 0;
          auto cl = req.find("Content-Length: ");
          // The name with its colon and space is 16 characters long, and stoul stops at the line
          // end. The check against end ignores a match inside the body. With the head ending at
          // offset 100 and a length of 20, want becomes 100 + 4 + 20 = 124.
          if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
          want = end + 4 + body;
        }
      }
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Blocks until the client closes its side or the connection fails, so the client sees a body
      // that stalls instead of one that ends.
      if (!closeAfter) {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~RawOnce() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a pending accept
    // The thread still uses the listener, so it is joined before the descriptor is closed. If the
    // connection is being held open, this waits until the client lets go of it.
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. The name is
  // kept as a bare pointer, so it must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An old value that was empty is restored as empty, whereas a variable that did not exist is
    // removed again.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- Exchange ---------------------------------------------------------------------------------

TEST(ProviderClient, ExchangeSendsTheFormAndReadsTheToken) {
  IdpStub idp([](const Seen&) { return json(200, R"({"access_token":"t0ken-xyz","expires_in":3600})"); });
  Result<std::string> tok = ProviderClient(configFor(idp.url())).Exchange(kCode);
  ASSERT_TRUE(tok.ok()) << tok.error().Text();
  EXPECT_EQ(*tok, kToken);

  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/login/oauth/access_token");
  EXPECT_EQ(seen[0].header["Content-Type"], "application/x-www-form-urlencoded");
  // libcurl can announce a POST body with Expect: 100-continue and then wait for an interim
  // answer; the token call must go out without that.
  EXPECT_EQ(seen[0].header.count("Expect"), 0u);
  // The comparison is on the whole string, so the order of the fields counts as well as their
  // encoding.
  EXPECT_EQ(seen[0].body,
            "client_id=gw+client~%C3%A9&client_secret=s3cr+et%2B%26%3D&code=c0de%2Fwith%3Fodd%3Dbits"
            "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Fh%2Fcb%3Fa%3D1%26b%3D2");
}

// Status and body are judged in that order: a 400 or 201 that carries a good token still fails
// with its status. With status 200, the token must be a non-empty string in an object that fills
// the whole body, and its key matches in any letter case.
TEST(ProviderClient, TokenAnswers) {
  struct Case {
    const char* what;
    Reply reply;
    std::string want;  // the token, or the error text
    bool ok;
  };
  // One text covers every unusable body with status 200, whether it is not JSON, has the wrong
  // shape or holds an error object.
  const std::string bad = "access_token 响应异常";
  const Case cases[] = {
      {"error object", json(200, R"({"error":"invalid_grant","error_description":"code used"})"), bad, false},
      {"status 400", json(400, R"({"access_token":"t"})"), "access_token HTTP 400", false},
      {"status 201", json(201, R"({"access_token":"t"})"), "access_token HTTP 201", false},
      {"status 500, empty", {500, "", {}}, "access_token HTTP 500", false},
      {"not JSON", {200, "<html>oops</html>", {}}, bad, false},
      {"number token", json(200, R"({"access_token":12345})"), bad, false},
      {"empty token", json(200, R"({"access_token":""})"), bad, false},
      {"null token", json(200, R"({"access_token":null})"), bad, false},
      {"null answer", json(200, "null"), bad, false},
      {"array answer", json(200, R"(["access_token"])"), bad, false},
      {"trailing garbage", json(200, R"({"access_token":"t"} x)"), bad, false},
      {"key case", json(200, R"({"Access_Token":"T"})"), "T", true},
      {"other keys of any kind",
       json(200, R"({"token_type":"Bearer","expires_in":7200,"refresh_token":null,"scope":["read"],"access_token":"t"})"),
       "t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own server, and the script refers to the reply in the table, which
    // outlives it.
    IdpStub idp([&](const Seen&) { return c.reply; });
    Result<std::string> tok = ProviderClient(configFor(idp.url())).Exchange(kCode);
    if (c.ok) {
      ASSERT_TRUE(tok.ok()) << tok.error().Text();
      EXPECT_EQ(*tok, c.want);
    } else {
      ASSERT_FALSE(tok.ok());
      EXPECT_EQ(tok.error().Text(), c.want);
    }
  }
}

// ---- Userinfo ---------------------------------------------------------------------------------

TEST(ProviderClient, UserinfoSendsTheBearerToken) {
  // With no id in the answer, sub becomes the UID.
  IdpStub idp([](const Seen&) { return json(200, R"({"sub":"s-1","name":"Ann","email":"ann@example.test"})"); });
  Result<User> u = ProviderClient(configFor(idp.url())).Userinfo(kToken);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(*u, (User{.UID = "s-1", .Name = "Ann", .Email = "ann@example.test"}));

  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/userinfo");
  EXPECT_EQ(seen[0].header["Authorization"], "Bearer t0ken-xyz");
  EXPECT_EQ(seen[0].body, "");
}

// The user's identifier comes from id, or from sub when id is missing, null or empty. Unlike the
// token call, a value of the wrong type is reported by name, with the key spelled as the server
// sent it: "Email", not "email".
TEST(ProviderClient, ProfileAnswers) {
  struct Case {
    const char* what;
    Reply reply;
    User want;         // when err is empty
    std::string err;   // the error text
  };
  // Byte positions in the errors count from zero. The cut-short text {"id":"i1" is 10 bytes long,
  // so the parser runs out at byte 10.
  const Case cases[] = {
      {"id empty, sub set", json(200, R"({"id":"","sub":"s1","name":"N","email":"e@x"})"),
       {.UID = "s1", .Name = "N", .Email = "e@x"}, ""},
      {"id wins over sub", json(200, R"({"sub":"s1","id":"i1"})"), {.UID = "i1"}, ""},
      {"id null", json(200, R"({"id":null,"sub":"s1","email":null})"), {.UID = "s1"}, ""},
      {"key case", json(200, R"({"ID":"i1","Name":"N","EMAIL":"e@x"})"), {.UID = "i1", .Name = "N", .Email = "e@x"},
       ""},
      {"deep nesting elsewhere",
       json(200, R"({"id":"i1","groups":)" + std::string(100, '[') + std::string(100, ']') + "}"), {.UID = "i1"}, ""},
      {"no id, no sub", json(200, R"({"name":"N","email":"e@x"})"), {}, "userinfo 缺少用户标识"},
      {"both empty", json(200, R"({"id":"","sub":""})"), {}, "userinfo 缺少用户标识"},
      {"null answer", json(200, "null"), {}, "userinfo 缺少用户标识"},
      {"status 401", json(401, R"({"id":"i1"})"), {}, "userinfo HTTP 401"},
      {"number sub", json(200, R"({"sub":42})"), {}, R"(json: "sub" is a number, not a string)"},
      {"boolean email", json(200, R"({"id":"i1","Email":true})"), {}, R"(json: "Email" is a boolean, not a string)"},
      {"object name", json(200, R"({"id":"i1","name":{}})"), {}, R"(json: "name" is an object, not a string)"},
      {"not JSON", {200, "<html>login</html>", {}}, {}, "json: syntax error at byte 0"},
      {"cut short", json(200, R"({"id":"i1")"), {}, "json: incomplete JSON at byte 10"},
      {"array answer", json(200, "[]"), {}, "json: the answer is an array, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdpStub idp([&](const Seen&) { return c.reply; });
    Result<User> u = ProviderClient(configFor(idp.url())).Userinfo(kToken);
    if (c.err.empty()) {
      ASSERT_TRUE(u.ok()) << u.error().Text();
      EXPECT_EQ(*u, c.want);
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().Text(), c.err);
    }
  }
}

// An answer body is read up to 1 MiB: a profile that is complete at exactly
// that size decodes whatever follows, one that needs a byte more is cut.
TEST(ProviderClient, ReadsAtMostOneMebibyte) {
  // Pads the profile to exactly the requested size. The head takes 19 bytes and the tail 2, so
  // 1048576 leaves 1048555 for padding; a size under 21 would wrap around in the unsigned
  // subtraction.
  auto profileOfSize = [](std::size_t size) {
    std::string head = R"({"id":"big","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::size_t max = ProviderHttp::kMaxBody;
  // Pins the limit as a number, because an error text expected below contains it.
  ASSERT_EQ(max, 1048576u);
  {
    IdpStub idp([&](const Seen&) { return json(200, profileOfSize(max) + "garbage after the limit"); });
    Result<User> u = ProviderClient(configFor(idp.url())).Userinfo(kToken);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->UID, "big");
  }
  {
    // One byte too many means that only the closing brace is lost, so the parser reports the end
    // of its input at byte 1048576.
    IdpStub idp([&](const Seen&) { return json(200, profileOfSize(max + 1)); });
    ProviderClient client(configFor(idp.url()));
    Result<User> u = client.Userinfo(kToken);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), "json: incomplete JSON at byte 1048576");
    // The same holds for the token answer, and the client is fine afterwards.
    EXPECT_EQ(client.Exchange(kCode).error().Text(), "access_token 响应异常");
    EXPECT_EQ(idp.seen().size(), 2u);
  }
}

// ---- Both calls -------------------------------------------------------------------------------

TEST(ProviderClient, EndpointIsAppendedAsPlainText) {
  IdpStub idp([](const Seen& s) {
    return s.method == "POST" ? json(200, R"({"access_token":"t"})") : json(200, R"({"id":"u"})");
  });
  // The endpoint already ends in a slash and the client adds its path unchanged, so the requests
  // carry a double slash.
  ProviderClient client(configFor(idp.url() + "/"));
  ASSERT_TRUE(client.Exchange(kCode).ok());
  ASSERT_TRUE(client.Userinfo(kToken).ok());
  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "//api/login/oauth/access_token");
  EXPECT_EQ(seen[1].target, "//api/userinfo");
}

// Every call of the process shares one connection pool: a login reuses the
// connection of the one before, whichever client object makes the call.
TEST(ProviderClient, ReusesConnectionsAcrossCallsAndClients) {
  IdpStub idp([](const Seen& s) {
    return s.method == "POST" ? json(200, R"({"access_token":"t"})") : json(200, R"({"id":"u"})");
  });
  // Each round builds and destroys its own client, so a single connection for all six requests
  // shows that the pool does not belong to the client object.
  for (int i = 0; i < 3; ++i) {
    ProviderClient client(configFor(idp.url()));
    ASSERT_TRUE(client.Exchange(kCode).ok());
    ASSERT_TRUE(client.Userinfo(kToken).ok());
  }
  EXPECT_EQ(idp.seen().size(), 6u);
  EXPECT_EQ(idp.connections(), 1u);
}

TEST(ProviderClient, FollowsRedirectsUpToTen) {
  // The profile call is redirected once and then answered. The token call is sent to its own path
  // with one more x each time, so it never arrives and must stop at the redirect limit.
  IdpStub idp([](const Seen& s) {
    if (s.target == "/api/userinfo") return Reply{302, "moved", {{"Location", "/v2/userinfo"}}};
    if (s.target == "/v2/userinfo") return json(200, R"({"id":"moved-user"})");
    return Reply{307, "", {{"Location", s.target + "x"}}};  // an endless chain for the token call
  });
  ProviderClient client(configFor(idp.url()));
  Result<User> u = client.Userinfo(kToken);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->UID, "moved-user");
  auto seen = idp.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header["Authorization"], "Bearer t0ken-xyz");  // same host: the token goes along

  Result<std::string> tok = client.Exchange(kCode);
  ASSERT_FALSE(tok.ok());
  // The error names the URL the call started with, not the one where the chain stopped.
  EXPECT_EQ(tok.error().Text(), "POST " + idp.url() + "/api/login/oauth/access_token: Maximum (10) redirects followed");
  seen = idp.seen();
  ASSERT_EQ(seen.size(), 2u + 11u);  // the call and ten redirects
  EXPECT_EQ(seen.back().method, "POST");  // a 307 keeps the method and the form
  // Entries 0 and 1 belong to the profile call, so entry 2 is the first token request; the last
  // redirect must still carry the same form.
  EXPECT_EQ(seen.back().body, seen[2].body);
  expectNoSecrets(tok.error().Text());
}

TEST(ProviderClient, TransportErrorsNameTheCallOnly) {
  // A port nobody listens on: bound, then given up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The structure still holds the port that getsockname reported, although the socket is closed by
  // now.
  std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string endpoint;
    std::string prefix;  // of the error text of the token call
  };
  // Only the start of each text is fixed, since the reason at the end is worded by the transport.
  // An endpoint that is no URL, or has another scheme, fails in the same form as a refused
  // connection.
  const Case cases[] = {
      {endpoint, "POST " + endpoint + "/api/login/oauth/access_token: Failed to connect to 127.0.0.1 port"},
      {"not a url", "POST not a url/api/login/oauth/access_token: "},
      {"ftp://127.0.0.1", "POST ftp://127.0.0.1/api/login/oauth/access_token: "},
  };
  for (const Case& c : cases) {
    ProviderClient client(configFor(c.endpoint));
    Result<std::string> tok = client.Exchange(kCode);
    ASSERT_FALSE(tok.ok());
    EXPECT_TRUE(tok.error().Text().starts_with(c.prefix)) << tok.error().Text();
    expectNoSecrets(tok.error().Text());
    Result<User> u = client.Userinfo(kToken);
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(u.error().Text().starts_with("GET " + c.endpoint + "/api/userinfo: ")) << u.error().Text();
    expectNoSecrets(u.error().Text());
  }
}

// A token from the server that holds a line break would add header fields of
// the server's choosing to the profile request.
TEST(ProviderClient, RefusesATokenThatIsNoHeaderValue) {
  IdpStub idp([](const Seen&) { return json(200, R"({"id":"u"})"); });
  ProviderClient client(configFor(idp.url()));
  // The NUL is appended as a character, because a literal with a NUL inside would be cut there
  // when converted to a string.
  for (std::string token : {std::string(kToken) + "\r\nX-Injected: 1", std::string(kToken) + '\0' + "x"}) {
    Result<User> u = client.Userinfo(token);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), "GET " + idp.url() + "/api/userinfo: the access token is not a valid header value");
  }
  // The refusal comes before anything is sent. This check has to precede the next line, whose
  // request does reach the server: a tab is allowed inside a header value.
  EXPECT_TRUE(idp.seen().empty());
  EXPECT_TRUE(client.Userinfo("tab\tinside").ok());
}

// Certificates are checked against the trust store, which SSL_CERT_FILE names
// here as it does for the gateway's other HTTPS connections.
TEST(ProviderClient, ChecksTheServerCertificate) {
  using namespace net::tlstest;
  TestCa ca;
  TempFile caFile(ca.CertPem());
  // Declared after caFile, so the variable is put back before the object that owns the path is
  // destroyed.
  ScopedEnv trust("SSL_CERT_FILE", caFile.path());
  auto profile = [](const TlsTestServer::Request&) { return TlsTestServer::Ok(R"({"id":"over-tls"})"); };

  // The endpoint names the server by address, so the certificate has to list that IP address.
  TlsTestServer good(ca.Issue("IP:127.0.0.1"), profile);
  Result<User> u = ProviderClient(configFor("https://" + good.addr())).Userinfo(kToken);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->UID, "over-tls");

  struct Case {
    const char* what;
    Issued cert;
  };
  // Each certificate fails for one reason: the first has the right address but no link to the
  // trusted CA, the second comes from that CA but for a different name.
  const Case refused[] = {
      {"self-signed", TestCa::SelfSigned("IP:127.0.0.1")},
      {"another name", ca.Issue("DNS:idp.example.test")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    TlsTestServer bad(c.cert, profile);
    std::string endpoint = "https://" + bad.addr();
    Result<User> r = ProviderClient(configFor(endpoint)).Userinfo(kToken);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with("GET " + endpoint + "/api/userinfo: ")) << r.error().Text();
    // The handshake fails before any HTTP is sent, so the bearer token never reaches this server.
    EXPECT_TRUE(bad.seen().empty());
  }
}

TEST(ProviderClient, CallsFromManyThreadsAtOnce) {
  IdpStub idp([](const Seen& s) {
    return s.method == "POST" ? json(200, R"({"access_token":"t"})") : json(200, R"({"id":"u"})");
  });
  ProviderClient client(configFor(idp.url()));
  // The threads only count their successes, and the assertion is made after the join: 8 threads
  // with 10 rounds each give 80.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Result<std::string> tok = client.Exchange(kCode);
        if (tok.ok() && client.Userinfo(*tok).ok()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  // A thread has at most one call in flight, so 8 threads never need more than 8 connections at a
  // time.
  EXPECT_LE(idp.connections(), 8u);  // connections go back to the shared pool and are taken again
}

// ---- Time limit and broken answers ------------------------------------------------------------

TEST(ProviderClient, ServerThatNeverAnswersHitsTheLimit) {
  // Connections complete in the backlog of a socket that never accepts them.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string endpoint = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  // The limit applies to each call separately: the profile call gets its own 300ms after the token
  // call has used up the first.
  ProviderClient client(configFor(endpoint), 300ms);
  Result<std::string> tok = client.Exchange(kCode);
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().Text(), "POST " + endpoint + "/api/login/oauth/access_token: 身份服务器无应答(300ms)");
  Result<User> u = client.Userinfo(kToken);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Text(), "GET " + endpoint + "/api/userinfo: 身份服务器无应答(300ms)");
  EXPECT_EQ(ProviderClient::kDefaultLimit, 10s);
}

// Once the head has arrived, whatever ends the body ends it with what was read.
TEST(ProviderClient, BodyEndedEarlyIsReadAsFarAsItCame) {
  // These are 24 bytes of the 1000 the head declares, yet the JSON is complete, so the call can
  // succeed on what arrived.
  const std::string token = R"({"access_token":"early"})";
  {
    // The connection closes before the declared length.
    RawOnce idp("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + token, true);
    Result<std::string> tok = ProviderClient(configFor(idp.url())).Exchange(kCode);
    ASSERT_TRUE(tok.ok()) << tok.error().Text();
    EXPECT_EQ(*tok, "early");
  }
  {
    // The body stalls until the limit.
    RawOnce idp("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + token, false);
    // The call takes the full 300ms here and then succeeds, whereas running out of time before the
    // head is an error.
    Result<std::string> tok = ProviderClient(configFor(idp.url()), 300ms).Exchange(kCode);
    ASSERT_TRUE(tok.ok()) << tok.error().Text();
    EXPECT_EQ(*tok, "early");
  }
  {
    // The lone brace is incomplete JSON, but the status is judged first, so the error is the 403
    // and not a parse error.
    RawOnce idp("HTTP/1.1 403 Forbidden\r\nContent-Length: 1000\r\n\r\n{", false);
    Result<User> u = ProviderClient(configFor(idp.url()), 300ms).Userinfo(kToken);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), "userinfo HTTP 403");
  }
}

// Before the final head is complete, a closed connection is a failure of the
// call, not an answer.
TEST(ProviderClient, ConnectionClosedBeforeTheHead) {
  // The first case closes without sending a byte. The second sends only an interim 103, which does
  // not count as the answer, so the final head is still missing when the connection ends.
  for (const char* raw : {"", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    RawOnce idp(raw, true);
    Result<std::string> tok = ProviderClient(configFor(idp.url())).Exchange(kCode);
    ASSERT_FALSE(tok.ok());
    EXPECT_TRUE(tok.error().Text().starts_with("POST " + idp.url() + "/api/login/oauth/access_token: "))
        << tok.error().Text();
  }
}

// libcurl's default: the proxy variables of the environment apply.
TEST(ProviderClient, HonoursTheProxyOfTheEnvironment) {
  IdpStub proxy([](const Seen&) { return json(200, R"({"id":"via-proxy"})"); });
  // For http URLs libcurl reads the proxy only from the lower-case name.
  ScopedEnv env("http_proxy", proxy.url());
  // libcurl accepts either spelling, so both are overridden to keep an inherited exception list
  // from sending the call past the proxy.
  ScopedEnv noProxy("no_proxy", ""), noProxyUpper("NO_PROXY", "");
  // Names under .invalid are reserved and never resolve, so the call can only succeed through the
  // proxy.
  Result<User> u = ProviderClient(configFor("http://idp.example.invalid")).Userinfo(kToken);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->UID, "via-proxy");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  // A client sends a proxy the absolute URL in the request line, where a direct request would
  // carry just the path.
  EXPECT_EQ(seen[0].target, "http://idp.example.invalid/api/userinfo");
}

}  // namespace
}  // namespace velmo::identity
