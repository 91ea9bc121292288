#include "net/client/ResponseParser.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace velmo::net
