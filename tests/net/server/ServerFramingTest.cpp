// Request framing the server must refuse with 400 (RFC 9112 section 6.3): a request
// whose Transfer-Encoding does not end in chunked has no reliable length.
#include "net/server/Server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/LiveServer.h"
#include "support/RawClient.h"

namespace velmo::net::testing {
namespace {

// Found by scripts/stress.sh ("smuggling: TE chunked, identity"): such requests were
// answered 501, as an unsupported coding. Refused and closed all the same, but the
// status told the client the wrong thing.
TEST(ServerFraming, ChunkedNotLastIsABadRequest) {
  std::atomic<int> calls{0};
  LiveServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    ++calls;
    (void)co_await w.Write("ok");
  });
  const char* const codings[] = {"chunked, identity", "chunked, gzip", "chunked,identity", "gzip"};
  for (const char* te : codings) {
    RawClient c(srv.addr());
    ASSERT_TRUE(c.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + te +
                       "\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << te;
    EXPECT_EQ(res->status, 400) << te;
    EXPECT_EQ(res->body, "400 Bad Request\n") << te;
    EXPECT_TRUE(c.WaitClosed()) << te;
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace velmo::net::testing
