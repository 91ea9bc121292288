// HTTPS on the server's own listener: loading the certificate files, serving
// over TLS 1.2 and 1.3 (keep-alive, pipelining, bodies both ways), a
// certificate swap that new connections see and open ones do not, and
// clients that do not speak TLS or stall in the handshake.
#include "net/server/TlsServerContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/LiveServer.h"
#include "net/TlsTestKit.h"
#include "net/server/Server.h"
#include "support/RawClient.h"

namespace velmo::net::testing {
namespace {

using tlstest::Issued;
using tlstest::TempFile;
using tlstest::TestCa;
using tlstest::TlsTestClient;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A certificate and key written to files, as the settings name them.
struct PairFiles {
  explicit PairFiles(const Issued& i) : cert(i.certPem), key(i.keyPem) {}
  TlsServerContext::Files files() const { return {cert.path(), key.path(), "CERT", "KEY"}; }
  TempFile cert;
  TempFile key;
};

std::shared_ptr<const TlsServerContext> load(const Issued& i) {
  PairFiles f(i);
  auto ctx = TlsServerContext::Load(f.files());
  EXPECT_TRUE(ctx) << ctx.error().Text();
  return ctx ? *ctx : nullptr;
}

TEST(TlsServerContext, LoadNamesTheFileAtFaultAndWhy) {
  TestCa ca;
  const Issued good = ca.Issue("IP:127.0.0.1", "one");
  const Issued other = ca.Issue("IP:127.0.0.1", "two");
  TempFile cert(good.certPem), key(good.keyPem), otherKey(other.keyPem), junk("not a pem file\n");
  TempFile chain(good.certPem + ca.CertPem());
  const std::string missing = "/nonexistent/velmo.pem";
  struct Case {
    std::string cert, key;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {cert.path(), key.path(), ""},
      {chain.path(), key.path(), ""},  // the chain follows the certificate
      {missing, key.path(), "CERT: " + missing + ": No such file or directory"},
      {cert.path(), missing, "KEY: " + missing + ": No such file or directory"},
      {junk.path(), key.path(), "CERT: " + junk.path() + ": no PEM certificate"},
      {cert.path(), junk.path(), "KEY: " + junk.path() + ": no unencrypted PEM private key"},
      {key.path(), cert.path(), "CERT: " + key.path() + ": no PEM certificate"},  // swapped
      {cert.path(), otherKey.path(), "KEY: " + otherKey.path() + ": the private key does not match the certificate in " + cert.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    auto ctx = TlsServerContext::Load({c.cert, c.key, "CERT", "KEY"});
    if (c.error.empty()) {
      ASSERT_TRUE(ctx) << ctx.error().Text();
      EXPECT_TRUE(has((*ctx)->Summary(), "CN = one") || has((*ctx)->Summary(), "CN=one")) << (*ctx)->Summary();
      continue;
    }
    ASSERT_FALSE(ctx);
    EXPECT_TRUE(has(ctx.error().Text(), c.error)) << ctx.error().Text();
    EXPECT_FALSE(has(ctx.error().Text(), "PRIVATE KEY")) << "no key material in errors";
  }
}

class TlsServer : public ::testing::Test {
 protected:
  static ServerConfig config(std::shared_ptr<const TlsServerContext> ctx) {
    ServerConfig cfg;
    cfg.tls = std::move(ctx);
    cfg.threads = 2;
    return cfg;
  }
  static Task<void> echo(ResponseWriter& w, Request& r) {
    std::string body;
    for (;;) {
      char b[65536];
      Result<std::size_t> n = co_await r.body->Read(asio::buffer(b));
      if (!n || *n == 0) break;
      body.append(b, *n);
    }
    std::string out = "tls=" + std::string(r.tls ? "1" : "0") + " path=" + r.path + " body=" + std::to_string(body.size());
    if (r.path == "/big") out.append(4 << 20, 'x');
    if (r.path == "/cut") {
      // Half an answer, then broken off the way the proxy aborts one.
      (void)co_await w.Write("partial");
      (void)co_await w.Flush();
      (void)w.Hijack();
      co_return;
    }
    if (r.path == "/switch") {
      // Taken over: the switch answer, then an echo of the decrypted bytes.
      auto hj = w.Hijack();
      if (!hj) co_return;
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
      answer += beast::buffers_to_string(hj->buffer->data());
      hj->buffer->consume(hj->buffer->size());
      for (std::size_t off = 0; off < answer.size();) {
        Result<std::size_t> n = co_await hj->stream->WriteSome(asio::buffer(answer.data() + off, answer.size() - off));
        if (!n) co_return;
        off += *n;
      }
      char buf[256];
      for (;;) {
        Result<std::size_t> n = co_await hj->stream->ReadSome(asio::buffer(buf));
        if (!n || *n == 0) co_return;
        for (std::size_t off = 0; off < *n;) {
          Result<std::size_t> m = co_await hj->stream->WriteSome(asio::buffer(buf + off, *n - off));
          if (!m) co_return;
          off += *m;
        }
      }
    }
    (void)co_await w.Write(out);
  }
  int port(LiveServer& s) { return std::stoi(s.addr().substr(s.addr().rfind(':') + 1)); }

  TestCa ca;
};

TEST_F(TlsServer, ServesHttp11OverTls12And13) {
  LiveServer srv(echo, config(load(ca.Issue("IP:127.0.0.1"))));
  for (int maxVersion : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(maxVersion);
    TlsTestClient c(port(srv), ca.CertPem(), {.maxVersion = maxVersion});
    ASSERT_EQ(c.error(), "");
    EXPECT_EQ(c.Version(), maxVersion ? TLS1_2_VERSION : TLS1_3_VERSION);
    EXPECT_EQ(c.Alpn(), "http/1.1");
    if (maxVersion) {
      EXPECT_TRUE(has(c.Cipher(), "ECDHE") && has(c.Cipher(), "GCM")) << c.Cipher();
    }
    // Kept alive: several requests on the connection, bodies both ways.
    auto r1 = c.Get("/a");
    EXPECT_EQ(r1.body(), "tls=1 path=/a body=0");
    std::string post = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'b');
    ASSERT_TRUE(c.Send(post));
    EXPECT_EQ(c.Read().body(), "tls=1 path=/up body=3000000");
    auto big = c.Get("/big");
    EXPECT_EQ(big.body().size(), std::string("tls=1 path=/big body=0").size() + (4u << 20));
    // Pipelined: the second request arrives in the records of the first.
    ASSERT_TRUE(c.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.Read().body(), "tls=1 path=/p1 body=0");
    EXPECT_EQ(c.Read().body(), "tls=1 path=/p2 body=0");
    // Behind a body read to its last byte: OpenSSL holds the next request, the socket shows nothing.
    ASSERT_TRUE(c.Send(post + "GET /behind HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.Read().body(), "tls=1 path=/up body=3000000");
    EXPECT_EQ(c.Read().body(), "tls=1 path=/behind body=0");
  }
  // A client that offers another protocol only is served HTTP/1.1 without ALPN.
  TlsTestClient h2(port(srv), ca.CertPem(), {.alpn = "h2"});
  ASSERT_EQ(h2.error(), "");
  EXPECT_EQ(h2.Alpn(), "");
  EXPECT_EQ(h2.Get("/x").body(), "tls=1 path=/x body=0");
}

// An answer broken off ends without the close alert that would make it look whole.
TEST_F(TlsServer, AnAnswerBrokenOffIsSeenAsBroken) {
  LiveServer srv(echo, config(load(ca.Issue("IP:127.0.0.1"))));
  TlsTestClient c(port(srv), ca.CertPem());
  ASSERT_EQ(c.error(), "");
  EXPECT_EQ(c.Get("/cut").result_int(), 0u);
}

// A handler that takes a TLS connection over speaks the protocol inside the
// records: bytes sent behind the request, then an exchange both ways.
TEST_F(TlsServer, ATakenOverConnectionSpeaksInsideTheRecords) {
  LiveServer srv(echo, config(load(ca.Issue("IP:127.0.0.1"))));
  TlsTestClient c(port(srv), ca.CertPem());
  ASSERT_EQ(c.error(), "");
  ASSERT_TRUE(c.Send("GET /switch HTTP/1.1\r\nHost: localhost\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly;"));
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 101u);
  EXPECT_EQ(c.ReadBytes(6), "early;");
  for (const std::string& msg : {std::string("ping"), std::string(100000, 'x')}) {
    ASSERT_TRUE(c.Send(msg));
    EXPECT_TRUE(c.ReadBytes(msg.size()) == msg) << msg.size();
  }
}

// Writes to a client that reset the connection fail with an error, not a
// signal that would end the process.
TEST_F(TlsServer, AClientThatResetsMidAnswerCostsOnlyItsConnection) {
  LiveServer srv(echo, config(load(ca.Issue("IP:127.0.0.1"))));
  for (int i = 0; i < 3; ++i) {
    TlsTestClient c(port(srv), ca.CertPem());
    ASSERT_EQ(c.error(), "");
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.Reset();
  }
  TlsTestClient after(port(srv), ca.CertPem());
  ASSERT_EQ(after.error(), "");
  EXPECT_EQ(after.Get("/ok").body(), "tls=1 path=/ok body=0");
}

TEST_F(TlsServer, OldTlsAndWeakCiphersAreRefused) {
  LiveServer srv(echo, config(load(ca.Issue("IP:127.0.0.1"))));
  struct Case {
    int maxVersion;
    const char* ciphers;  // TLS 1.2 list the client offers
  };
  for (const Case& c : {Case{TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"}, Case{TLS1_2_VERSION, "AES128-SHA256:AES128-SHA"},
                        Case{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"}}) {
    SCOPED_TRACE(c.ciphers);
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), 0);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), c.maxVersion);
    SSL_CTX_set_cipher_list(ctx.native_handle(), c.ciphers);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port(srv))});
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec);
  }
}

TEST_F(TlsServer, NewConnectionsGetASwappedCertificateOpenOnesKeepTheirsAndSessionsResume) {
  LiveServer srv(echo, config(load(ca.Issue("IP:127.0.0.1", "first"))));
  TlsTestClient old(port(srv), ca.CertPem());
  ASSERT_EQ(old.error(), "");
  EXPECT_EQ(old.Get("/before").result(), http::status::ok);
  SSL_SESSION* session = old.Session();
  ASSERT_NE(session, nullptr);

  PairFiles renewed(ca.Issue("IP:127.0.0.1", "second"));
  auto next = TlsServerContext::Load(renewed.files(), srv.server().Tls().get());
  ASSERT_TRUE(next) << next.error().Text();
  srv.server().SetTls(*next);

  TlsTestClient fresh(port(srv), ca.CertPem());
  ASSERT_EQ(fresh.error(), "");
  EXPECT_EQ(fresh.PeerName(), "second");
  EXPECT_EQ(fresh.Get("/new").body(), "tls=1 path=/new body=0");
  EXPECT_EQ(old.PeerName(), "first");
  EXPECT_EQ(old.Get("/after").body(), "tls=1 path=/after body=0");
  // The ticket keys came along: a session of the old certificate resumes.
  TlsTestClient resumed(port(srv), ca.CertPem(), {.resume = session});
  SSL_SESSION_free(session);
  ASSERT_EQ(resumed.error(), "");
  EXPECT_TRUE(resumed.Reused());
  EXPECT_EQ(resumed.Get("/r").result(), http::status::ok);
}

TEST_F(TlsServer, PlainHttpIsAnswered400AndStalledHandshakesCostOnlyTheirConnection) {
  ServerConfig cfg = config(load(ca.Issue("IP:127.0.0.1")));
  cfg.readHeaderTimeout = std::chrono::milliseconds(300);
  LiveServer srv(echo, cfg);
  {
    RawClient plain(srv.addr());
    ASSERT_TRUE(plain.connected());
    plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = plain.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_TRUE(has(answer, "client sent an HTTP request to an HTTPS server")) << answer;
  }
  // Many clients that never finish a handshake: silent, half a record, junk.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 150; ++i) {
    stalled.push_back(std::make_unique<RawClient>(srv.addr()));
    if (i % 3 == 1) stalled.back()->Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
    if (i % 3 == 2) stalled.back()->Send(std::string(5, '\x00'));
  }
  // Meanwhile the listener and the I/O threads serve others.
  TlsTestClient c(port(srv), ca.CertPem());
  ASSERT_EQ(c.error(), "");
  EXPECT_EQ(c.Get("/ok").body(), "tls=1 path=/ok body=0");
  // Each stalled one ends at the header's time limit (or at once, when malformed).
  for (auto& s : stalled) EXPECT_TRUE(s->WaitClosed());
  EXPECT_EQ(c.Get("/still").body(), "tls=1 path=/still body=0");
}

}  // namespace
}  // namespace velmo::net::testing
