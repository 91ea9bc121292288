// The request parser fed as the server feeds it: what arrived so far, the
// consumed part dropped before more arrives.
#include "net/server/RequestParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velmo::net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Parses the header of `whole` arriving as the pieces that `cuts` mark.
Fields headerInPieces(const std::string& whole, const std::vector<std::size_t>& cuts) {
  Request req;
  RequestParser p(req);
  p.eager(false);
  std::string buf;
  std::size_t fed = 0;
  auto next = cuts.begin();
  for (;;) {
    const std::size_t upTo = next == cuts.end() ? whole.size() : *next++;
    buf += whole.substr(fed, upTo - fed);
    fed = upTo;
    beast::error_code ec;
    buf.erase(0, p.put(asio::buffer(buf), ec));
    if (!ec) break;
    EXPECT_EQ(ec, http::error::need_more) << ec.message();
    if (ec != http::error::need_more || fed == whole.size()) break;
  }
  Fields out;
  for (const auto& f : req.header) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Beast takes the request line and each complete field line as they arrive,
// before the end of the header is in, and counts them as consumed: the parser
// must keep each of them (it copies them into the Request), once. The
// response parser, which keeps views, once lost them this way.
TEST(RequestParser, HeaderInPiecesKeepsEachFieldOnce) {
  const std::string whole = "GET /a HTTP/1.1\r\nHost: example.com\r\nX-A: 1\r\nX-B: 2\r\n\r\n";
  const Fields want{{"Host", "example.com"}, {"X-A", "1"}, {"X-B", "2"}};
  for (std::size_t cut : {std::size_t{17}, std::size_t{36}, std::size_t{44}, std::size_t{50}}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(headerInPieces(whole, {cut}), want);
  }
}

// What the server reads of a request that arrives all at once.
struct Outcome {
  std::string error;
  std::size_t used = 0;
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::tuple<http::field, std::string, std::string>> fields;
  bool headerDone = false;
  std::optional<std::uint64_t> length;
  bool keepAlive = false;
  bool chunked = false;
  bool done = false;
  bool operator==(const Outcome&) const = default;
};

Outcome parseWhole(const std::string& in, std::uint32_t headerLimit, bool plain, bool& wasPlain) {
  Request req;
  RequestParser p(req, plain);
  p.eager(false);
  p.body_limit(boost::none);
  p.header_limit(headerLimit);
  Outcome out;
  beast::error_code ec;
  out.used = p.put(asio::buffer(in), ec);
  wasPlain = p.plain();
  if (ec) out.error = ec.message();
  out.headerDone = p.is_header_done();
  if (!out.headerDone) return out;
  out.method = req.method;
  out.target = req.target;
  out.version = req.version;
  for (const auto& f : req.header) out.fields.emplace_back(f.name(), f.name_string(), f.value());
  if (auto n = p.content_length()) out.length = *n;
  out.keepAlive = p.keep_alive();
  out.chunked = p.chunked();
  out.done = p.is_done();
  return out;
}

// A whole plain head without a body skips Beast; anything else goes to Beast
// from its start. Either way the server must read what Beast alone reads, and
// refuse what it refuses, for the same reason (a header too large, or not one).
TEST(RequestParser, PlainHeadsSkipBeastAndReadAsItDoes) {
  const std::string get = "GET /velmo-api/small HTTP/1.1\r\nHost: bench\r\n\r\n";
  struct Case {
    const char* what;
    std::string in;
    bool plain;
    std::uint32_t limit = 8192;
  };
  const Case cases[] = {
      {"a client's request", get, true},
      {"the header limit met exactly", get, true, static_cast<std::uint32_t>(get.size())},
      {"a byte over the header limit", get, false, static_cast<std::uint32_t>(get.size() - 1)},
      {"the request line alone over the limit", get, false, 20},
      {"a pipelined request after it", get + "GET / HTTP/1.1\r\n", true},
      {"whitespace, obs-text, odd targets, HTTP/1.0 kept alive",
       "M-SEARCH! *?a=\x80%zz#f HTTP/1.0\r\nX-A: \t a\tb \t\r\nX-B:\r\nConnection: keep-alive,TE\r\n"
       "Content-Length: 000\r\n\r\n",
       true},
      {"HTTP/1.1 closing", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true},
      {"a body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", false},
      {"a chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"length twice", "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", false},
      {"length not a number", "GET / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", false},
      {"upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
      {"proxy-connection", "GET / HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n", false},
      {"connection not a list", "GET / HTTP/1.1\r\nConnection: close;x\r\n\r\n", false},
      {"folded value", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n", false},
      {"control character in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", false},
      // (Eight bytes are looked at together: these lie in words of their own.)
      {"obs-text far into the target", "GET /0123456789abcdefghij\x80\xffklmnopqrstuvwxyz HTTP/1.1\r\n\r\n", true},
      {"DEL far into the target", "GET /0123456789abcdefghij\x7fklmnopqrstuvwxyz HTTP/1.1\r\n\r\n", false},
      {"tab far into the target", "GET /0123456789abcdefghij\tklmnopqrstuvwxyz HTTP/1.1\r\n\r\n", false},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", false},
      {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n", false},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", false},
      {"line ends after the version", "GET / HTTP/1.1 \r\n\r\n", false},
      {"no field name", "GET / HTTP/1.1\r\n: x\r\n\r\n", false},
      {"head in pieces", "GET / HTTP/1.1\r\nHost: a\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool wasPlain = false;
    bool beastPlain = true;
    const Outcome got = parseWhole(c.in, c.limit, true, wasPlain);
    const Outcome want = parseWhole(c.in, c.limit, false, beastPlain);
    EXPECT_EQ(wasPlain, c.plain);
    EXPECT_FALSE(beastPlain);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.used, want.used);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.fields, want.fields);
    EXPECT_EQ(got.headerDone, want.headerDone);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.keepAlive, want.keepAlive);
    EXPECT_EQ(got.chunked, want.chunked);
    EXPECT_EQ(got.done, want.done);
  }
}

}  // namespace
}  // namespace velmo::net
