// A fixed upstream on HTTPS through the real binary: the upstream's
// certificate is verified against the trust store SSL_CERT_FILE names, the
// TLS connection is kept alive, and what does not verify is a 502.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GatewayProcess.h"
#include "net/TlsTestKit.h"

namespace velmo::testing {
namespace {

namespace http = net::http;
using net::tlstest::Issued;
using net::tlstest::TestCa;
using net::tlstest::TlsTestServer;

// Sends each request in turn over one client connection (kept alive).
std::vector<Response> overOneConnection(int port, const std::vector<std::map<std::string, std::string>>& requests) {
  // Any connect, write or read error ends the run early and returns the answers collected so far,
  // so a caller must check the size before indexing.
  net::asio::io_context ioc;
  net::beast::tcp_stream stream(ioc);
  boost::system::error_code ec;
  stream.connect(net::asio::ip::tcp::endpoint(net::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)),
                 ec);
  std::vector<Response> out;
  if (ec) return out;
  stream.expires_after(std::chrono::seconds(20));
  // One buffer serves all the reads: a read may take in bytes past the end of one response, and
  // those must still be there for the next.
  net::beast::flat_buffer buf;
  for (const auto& fields : requests) {
    http::request<http::empty_body> req{http::verb::get, fields.at("target"), 11};
    // Set before the loop below, so a Host entry in the map replaces this default; "target" is the
    // request path, not a header, and must be present because at() throws without it.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : fields)
      if (k != "target") req.set(k, v);
    http::write(stream, req, ec);
    if (ec) return out;
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    if (ec) return out;
    Response r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      // Lower-case keys let a test look up "x-upstream" however the name was sent; the unsigned
      // char cast keeps tolower defined for bytes above 127.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name].emplace_back(f.value());
    }
    r.body = res.body();
    out.push_back(std::move(r));
  }
  return out;
}

class TlsUpstream : public ::testing::Test {
 protected:
  // A failed start is recorded but does not end the test, since ASSERT macros need a void
  // function; the caller still gets the object and owns it.
  std::unique_ptr<GatewayProcess> gateway(const std::string& upstream) {
    auto gw = std::make_unique<GatewayProcess>(
        std::map<std::string, std::string>{{"VELMO_UPSTREAM", upstream}, {"SSL_CERT_FILE", caFile.path()}});
    EXPECT_TRUE(gw->Start()) << gw->Log();
    return gw;
  }
  // Must stay declared before caFile, whose initializer reads this CA's certificate; members are
  // built in declaration order.
  TestCa ca;
  net::tlstest::TempFile caFile{ca.CertPem()};
};

TEST_F(TlsUpstream, ForwardsOverOneVerifiedKeptAliveConnection) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The certificate names both the address and localhost, so the same one verifies in either
    // round of the loop.
    TlsTestServer upstream(ca.Issue("IP:127.0.0.1,DNS:localhost"), [](const TlsTestServer::Request& req) {
      return TlsTestServer::Ok("over tls: " + std::string(req.target()), "X-Upstream: tls\r\n");
    });
    const std::string hostPort = host + ":" + std::to_string(upstream.port());
    auto gw = gateway("https://" + hostPort);
    std::vector<Response> rs =
        overOneConnection(gw->port(), {{{"target", "/velmo-api/a/b?x=1"}}, {{"target", "/velmo-api/c"}}});
    // Fatal, because the checks below index both answers.
    ASSERT_EQ(rs.size(), 2u) << gw->Log();
    EXPECT_EQ(rs[0].status, 200) << gw->Log();
    // The gateway drops the /velmo-api prefix and keeps the query: /velmo-api/a/b?x=1 arrives as
    // /a/b?x=1.
    EXPECT_EQ(rs[0].body, "over tls: /a/b?x=1");
    EXPECT_EQ(rs[0].header("x-upstream"), "tls");
    EXPECT_EQ(rs[1].status, 200);
    EXPECT_EQ(rs[1].body, "over tls: /c");

    std::vector<net::tlstest::TlsSeen> seen = upstream.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/a/b?x=1");
    EXPECT_EQ(seen[0].host, hostPort);
    // SNI carries DNS names only, so an upstream given by IP address is contacted without it.
    EXPECT_EQ(seen[0].sni, host == "localhost" ? "localhost" : "");
    EXPECT_EQ(upstream.accepted(), 1) << "both requests should have used one TLS connection";
  }
}

TEST_F(TlsUpstream, AnswersBadGatewayWhenTheUpstreamIsNotTheOneExpected) {
  // This CA is not in the file SSL_CERT_FILE names, so its certificate fails on the issuer even
  // though the address matches.
  TestCa stranger("another CA");
  const std::string kSwitch = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  struct Case {
    std::string name;
    Issued cert;
    std::string host;
    std::string wantLog;  // after "http: proxy error: "
    bool upgrade = false;
  };
  // The four certificate cases fail in the handshake; the upgrade case has a valid certificate, so
  // it gets through to the upstream's answer.
  const Case cases[] = {
      {"certificate for another name", ca.Issue("DNS:other.example"), "localhost",
       "tls handshake with localhost:{port}: certificate verify failed: hostname mismatch"},
      {"certificate for another address", ca.Issue("DNS:other.example"), "127.0.0.1",
       "tls handshake with 127.0.0.1:{port}: certificate verify failed: IP address mismatch"},
      {"issuer not trusted", stranger.Issue("IP:127.0.0.1"), "127.0.0.1",
       "tls handshake with 127.0.0.1:{port}: certificate verify failed: unable to get local issuer certificate"},
      {"self-signed", TestCa::SelfSigned("IP:127.0.0.1"), "127.0.0.1",
       "tls handshake with 127.0.0.1:{port}: certificate verify failed: self-signed certificate"},
      {"WebSocket upgrade", ca.Issue("IP:127.0.0.1"), "127.0.0.1",
       "upstream switched protocols, which is not supported over TLS to the upstream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer upstream(c.cert, [&](const TlsTestServer::Request&) {
      return c.upgrade ? kSwitch : TlsTestServer::Ok("must not be seen");
    });
    auto gw = gateway("https://" + c.host + ":" + std::to_string(upstream.port()));
    std::map<std::string, std::string> headers;
    if (c.upgrade) {
      headers = {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    }
    Response res = Get(gw->port(), "/velmo-api/x", headers);
    EXPECT_EQ(res.status, 502) << gw->Log();
    EXPECT_EQ(res.body, "");
    // The port is known only once the server runs, so it is filled in here: with port 4433,
    // "localhost:{port}:" becomes "localhost:4433:". The upgrade text has no placeholder and stays
    // as it is.
    std::string want = c.wantLog;
    if (auto at = want.find("{port}"); at != std::string::npos)
      want.replace(at, 6, std::to_string(upstream.port()));
    EXPECT_TRUE(gw->WaitForLog("http: proxy error: " + want, 10)) << gw->Log();
    // A failed verification must stop the gateway before it sends any request; only the upgrade
    // reaches the handler, once.
    EXPECT_EQ(upstream.seen().size(), c.upgrade ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velmo::testing
