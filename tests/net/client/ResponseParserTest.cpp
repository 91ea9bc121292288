#include "net/client/ResponseParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velmo::net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const ResponseParser& p) {
  Fields out;
  for (const ResponseField& f : p.fields) out.emplace_back(std::string(f.nameString), std::string(f.value));
  return out;
}

// An upstream's header arrives in pieces, and the transport consumes what each
// put() took before it reads more, overwriting those bytes. The status line is
// taken alone as soon as it is complete, and fields of a header still
// unfinished are handed on, then handed on again from the next input: the
// parser must end with each field once, all viewing live input, and a reason
// phrase of its own.
TEST(ResponseParser, HeaderInPiecesKeepsEachFieldOnceAndItsReason) {
  const std::string whole = "HTTP/1.1 404 Not Here\r\nA: 1\r\nB: 2\r\nContent-Length: 0\r\n\r\n";
  for (std::size_t cut : {std::size_t{23}, std::size_t{29}, std::size_t{35}, std::size_t{40}}) {
    SCOPED_TRACE(cut);
    ResponseParser p(false);
    std::string buf = whole.substr(0, cut);
    std::size_t fed = cut;
    beast::error_code ec;
    while (!p.is_header_done()) {
      std::size_t n = p.put(asio::buffer(buf), ec);
      ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message();
      if (p.is_header_done()) break;
      // Consumed bytes are gone: a later read overwrites them.
      std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), 'X');
      buf.erase(0, n);
      ASSERT_LT(fed, whole.size());
      buf += whole.substr(fed);
      fed = whole.size();
    }
    EXPECT_EQ(p.status, 404);
    EXPECT_EQ(p.reason, "Not Here");
    EXPECT_EQ(fieldsOf(p), (Fields{{"A", "1"}, {"B", "2"}, {"Content-Length", "0"}}));
    EXPECT_TRUE(p.is_done());
  }
}

// A value folded over several lines is joined by Beast in scratch memory of
// its own that lasts only for the call (and serves the next folded value):
// the field must hold its joined value, in the header and in the trailer.
TEST(ResponseParser, FoldedValuesAreKept) {
  const std::string whole =
      "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nX-B: three\r\n\tfour\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nz\r\n0\r\nX-T: five\r\n six\r\nX-U: seven\r\n eight\r\n\r\n";
  ResponseParser p(false);
  beast::error_code ec;
  std::string buf = whole;
  ASSERT_EQ(p.put(asio::buffer(buf), ec), whole.size());
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(p.is_done());
  EXPECT_EQ(fieldsOf(p), (Fields{{"X-A", "one two"}, {"X-B", "three four"}, {"Transfer-Encoding", "chunked"}}));
  Fields trailer;
  for (const ResponseField& f : p.trailer) trailer.emplace_back(std::string(f.nameString), std::string(f.value));
  EXPECT_EQ(trailer, (Fields{{"X-T", "five six"}, {"X-U", "seven eight"}}));
}

// What the transport reads of an answer that arrives all at once.
struct Outcome {
  std::string error;
  std::size_t used = 0;
  bool headerDone = false;
  int status = 0;
  std::string reason;
  std::vector<std::tuple<http::field, std::string, std::string>> fields;
  std::optional<std::uint64_t> length;
  bool keepAlive = false;
  bool needEof = false;
  bool done = false;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

Outcome parseWhole(const std::string& in, bool head, bool plain, bool& wasPlain) {
  ResponseParser p(head, plain);
  Outcome out;
  beast::error_code ec;
  out.used = p.put(asio::buffer(in), ec);
  wasPlain = p.plain();
  if (ec) out.error = ec.message();
  out.headerDone = p.is_header_done();
  if (!out.headerDone) return out;
  out.status = p.status;
  out.reason = p.reason;
  for (const ResponseField& f : p.fields) out.fields.emplace_back(f.name, f.nameString, f.value);
  if (auto n = p.content_length()) out.length = *n;
  out.keepAlive = p.keep_alive();
  out.needEof = p.need_eof();
  out.done = p.is_done();
  for (std::string_view piece : p.pieces) out.body += piece;
  return out;
}

// A whole plain head skips Beast; anything else goes to Beast from its start.
// Either way the transport must read what Beast alone reads.
TEST(ResponseParser, PlainHeadsSkipBeastAndReadAsItDoes) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* what;
    std::string in;
    bool plain;
    bool head = false;
  };
  const Case cases[] = {
      {"an origin's answer",
       ok + "Server: nginx/1.22.1\r\nDate: Tue, 15 Dec 2026 04:20:29 GMT\r\nContent-Type: text/plain\r\n"
            "Content-Length: 12\r\nConnection: keep-alive\r\n\r\nhello world\n",
       true},
      {"whitespace, obs-text, empty values, HTTP/1.0 kept alive",
       "HTTP/1.0 404 Not \x80 Here \r\nX-A: \t a\tb \t\r\nX-B:\r\nX-C:   \r\nx-odd!#$%&'*+.^_`|~: \xff\r\n"
       "content-length: 3\r\nConnection: Keep-Alive , x-y\r\n\r\nabc",
       true},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 closing", ok + "Connection: close\r\nContent-Length: 1\r\n\r\nz", true},
      {"empty reason", "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n", true},
      {"body still to come", ok + "Content-Length: 10\r\n\r\nabc", true},
      {"bytes beyond the body", ok + "Content-Length: 2\r\n\r\nabHTTP/1.1", true},
      {"leading zeros", ok + "Content-Length: 0000000000000000007\r\n\r\n1234567", true},
      {"answer to HEAD", ok + "Content-Length: 5\r\n\r\n", false, true},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", false},
      {"switching", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n", false},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false},
      {"status below 200", "HTTP/1.1 199 X\r\nContent-Length: 0\r\n\r\n", false},
      {"status above 599", "HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n", false},
      {"body to the end of the connection", ok + "Content-Type: text/plain\r\n\r\nabc", false},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"length twice", ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false},
      {"length list", ok + "Content-Length: 3, 3\r\n\r\nabc", false},
      {"length not a number", ok + "Content-Length: 3a\r\n\r\nabc", false},
      {"length overflows", ok + "Content-Length: 18446744073709551616\r\n\r\n", false},
      {"upgrade field", ok + "Upgrade: h2c\r\nContent-Length: 0\r\n\r\n", false},
      {"proxy-connection", ok + "Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"connection upgrade", ok + "Connection: Upgrade\r\nContent-Length: 0\r\n\r\n", false},
      {"connection empty element", ok + "Connection: close,,\r\nContent-Length: 0\r\n\r\n", false},
      {"connection not a list", ok + "Connection: close x\r\nContent-Length: 0\r\n\r\n", false},
      {"folded value", ok + "X-A: one\r\n two\r\nContent-Length: 0\r\n\r\n", false},
      {"folded empty value", ok + "X-A:\r\n two\r\nContent-Length: 0\r\n\r\n", false},
      {"space before the colon", ok + "X-A : one\r\nContent-Length: 0\r\n\r\n", false},
      {"control character in a value", ok + "X-A: o\x01ne\r\nContent-Length: 0\r\n\r\n", false},
      // (Eight bytes are looked at together: these lie in words of their own.)
      {"tab far into a value", ok + "X-A: 0123456789abcdefghij\tklmnopqrstuvwxyz \t\r\nContent-Length: 0\r\n\r\n",
       true},
      {"control character far into a value",
       ok + "X-A: 0123456789abcdefghij\x1fklmnopqrstuvwxyz\r\nContent-Length: 0\r\n\r\n", false},
      {"DEL far into a value", ok + "X-A: 0123456789abcdefghij\x7fklmnopqrstuvwxyz\r\nContent-Length: 0\r\n\r\n",
       false},
      {"DEL in the reason", "HTTP/1.1 200 O\x7fK\r\nContent-Length: 0\r\n\r\n", false},
      {"stray CR", ok + "X-A: one\rtwo\r\nContent-Length: 0\r\n\r\n", false},
      {"no status text separator", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false},
      {"unknown version", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", false},
      {"head in pieces", ok + "Content-Length: 0\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool wasPlain = false;
    bool beastPlain = true;
    const Outcome got = parseWhole(c.in, c.head, true, wasPlain);
    const Outcome want = parseWhole(c.in, c.head, false, beastPlain);
    EXPECT_EQ(wasPlain, c.plain);
    EXPECT_FALSE(beastPlain);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.used, want.used);
    EXPECT_EQ(got.headerDone, want.headerDone);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.fields, want.fields);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.keepAlive, want.keepAlive);
    EXPECT_EQ(got.needEof, want.needEof);
    EXPECT_EQ(got.done, want.done);
    EXPECT_EQ(got.body, want.body);
  }
}

// The body of a plain head that arrives in later reads is counted off its
// declared length; the end of the connection before it is complete is an error.
TEST(ResponseParser, PlainBodyInPieces) {
  ResponseParser p(false);
  beast::error_code ec;
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab";
  EXPECT_EQ(p.put(asio::buffer(first), ec), first.size());
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(p.plain());
  EXPECT_FALSE(p.is_done());
  p.pieces.clear();
  std::string more = "cdeHTTP";
  EXPECT_EQ(p.put(asio::buffer(more.data(), 1), ec), 1U);
  beast::error_code eof;
  p.put_eof(eof);
  EXPECT_EQ(eof, http::error::partial_message);
  EXPECT_EQ(p.put(asio::buffer(more.data() + 1, more.size() - 1), ec), 2U);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(p.pieces.size(), 2U);
  EXPECT_EQ(p.pieces.back(), "de");
  p.put_eof(eof);
  EXPECT_FALSE(eof) << eof.message();
}

}  // namespace
}  // namespace velmo::net
