/*
 * Tests the helpers that other handler tests rely on: a recorder that stands in for the response
 * writer, and a builder for requests. The recorder tests follow the moment the header is
 * committed, by WriteHeader, Write or Flush, after which status and header stay fixed. Coroutine
 * calls are driven to completion through RunTask, so each test reads plain results.
 */
#include "support/ResponseRecorder.h"

#include <gtest/gtest.h>

#include <array>

#include "support/RunHandler.h"
#include "support/TestRequest.h"

namespace velmo::net {
namespace {

TEST(ResponseRecorder, HeaderIsSnapshotWhenStatusIsWritten) {
  ResponseRecorder rec;
  rec.Header().set("A", "1");
  EXPECT_EQ(rec.header("A"), "1");  // not yet sent: the live header
  rec.WriteHeader(404);
  rec.WriteHeader(500);  // first wins
  rec.Header().set("A", "changed");
  rec.Header().set("B", "late");
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.header("A"), "1");
  EXPECT_EQ(rec.header("B"), "");
  EXPECT_TRUE(rec.WroteHeader());
}

TEST(ResponseRecorder, WriteAndFlushImply200) {
  ResponseRecorder rec;
  EXPECT_EQ(rec.status(), 200);  // a handler that writes nothing answers 200
  EXPECT_FALSE(rec.WroteHeader());
  RunTask([](ResponseRecorder& r) -> Task<void> {
    // A false Error means success, so these expectations check that the calls worked.
    EXPECT_FALSE(co_await r.Write("ab"));
    // Too late to matter: the write above has already committed 200.
    r.WriteHeader(500);
    EXPECT_FALSE(co_await r.Flush());
    EXPECT_FALSE(co_await r.Write("c"));
    EXPECT_FALSE(co_await r.Flush());
  }(rec));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "abc");
  EXPECT_EQ(rec.flushCount(), 2);
  EXPECT_TRUE(rec.flushed());
  // One entry per Write, "ab" then "c"; flushes add none.
  EXPECT_EQ(rec.writeSizes(), (std::vector<std::size_t>{2, 1}));

  ResponseRecorder flushFirst;
  EXPECT_FALSE(RunTask(flushFirst.Flush()));
  EXPECT_TRUE(flushFirst.WroteHeader());
  EXPECT_EQ(flushFirst.status(), 200);
}

TEST(ResponseRecorder, FailedWritesAndHijack) {
  ResponseRecorder rec;
  Error gone = Error::New("client gone");
  rec.FailWrites(gone);
  // The injected error comes back unchanged, and the refused bytes stay out of the body.
  EXPECT_EQ(RunTask(rec.Write("x")), gone);
  EXPECT_EQ(RunTask(rec.Flush()), gone);
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(rec.Hijack().ok());
}

TEST(TestRequest, SplitsTargetAndCarriesBody) {
  TestRequest req("POST", "/a%2Fb/c?x=1&y=%20", {{"X-Id", "7"}}, "hello world");
  // Decoding %2F adds a slash, so path shows three segments where rawPath keeps two.
  EXPECT_EQ(req->path, "/a/b/c");
  EXPECT_EQ(req->rawPath, "/a%2Fb/c");
  EXPECT_EQ(req->rawQuery, "x=1&y=%20");
  EXPECT_EQ(req->EscapedPath(), "/a%2Fb/c");
  EXPECT_EQ(req->host, "example.com");
  EXPECT_EQ(req->header["X-Id"], "7");
  EXPECT_EQ(req->contentLength, 11);
  EXPECT_TRUE(req->HasBody());

  std::string got;
  // With 4 bytes per read, the 11-byte body needs at least three reads before the 0 that ends it.
  std::array<char, 4> buf{};
  for (;;) {
    auto n = RunTask(req->body->Read(asio::buffer(buf)));
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "hello world");

  TestRequest plain("GET", "/plain");
  // Nothing is escaped in "/plain", so rawPath stays empty.
  EXPECT_EQ(plain->rawPath, "");
  EXPECT_FALSE(plain->HasBody());
  EXPECT_EQ(RunTask(plain->body->Read(asio::buffer(buf))).value(), 0u);

  TestRequest chunked("POST", "/", {{"Transfer-Encoding", "chunked"}, {"Host", "h:1"}}, "x");
  EXPECT_TRUE(chunked->chunked);
  // Chunked framing gives -1 although the body is one known byte.
  EXPECT_EQ(chunked->contentLength, -1);
  EXPECT_EQ(chunked->host, "h:1");
}

}  // namespace
}  // namespace velmo::net
