// The request parser fed as the server feeds it: what arrived so far, the
// consumed part dropped before more arrives.
#include "net/server/RequestParser.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace velmo::net
