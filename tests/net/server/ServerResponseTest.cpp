// Responses on the server: implicit status, Content-Length or chunking,
// flushing, trailers, HEAD and no-body statuses, short bodies and take-over.
#include <gtest/gtest.h>

#include <future>

#include "net/Gate.h"
#include "net/LiveServer.h"
#include "support/RawClient.h"
#include "net/server/Server.h"

namespace velmo::net::testing {
namespace {

// Runs small handlers inside a live server and checks the bytes that a plain socket client reads
// back. A test starts a LiveServer whose handler acts by request path or on captured state, sends
// hand-written requests through RawClient or RoundTrip, and compares status, framing and body.
// What the client cannot see, such as the Error a write returned, travels from the handler to the
// test through a std::promise. Where the handler must stand still while the client looks, a Gate
// holds it. Captured promises and gates are declared before the server so that they outlive the
// handlers that use them.
TEST(ServerResponse, StatusAndFramingFollowWhatTheHandlerDid) {
  // Large enough that the header must leave before the handler ends. The total length is not known
  // by then, so /big comes out chunked although nothing flushes it.
  const std::string big(100 * 1024, 'b');
  // A promise takes one value, so /no-content may be requested just once in this test.
  std::promise<std::string> noContentWrite;
  LiveServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
    const std::string& p = r.path;
    if (p == "/nothing") co_return;
    if (p == "/status-only") w.WriteHeader(404);
    if (p == "/twice") {
      w.WriteHeader(201);
      // The first status stands: the case for /twice expects 201, so this call changes nothing.
      w.WriteHeader(500);
      (void)co_await w.Write("created");
    }
    if (p == "/body") (void)co_await w.Write("abc");
    if (p == "/flush") {
      (void)co_await w.Write("one,");
      (void)co_await w.Flush();
      (void)co_await w.Write("two");
    }
    if (p == "/declared-flush") {
      // With the length declared, the flush needs no chunking: "one," and "two" are 4 + 3 = 7
      // bytes, and the client can find the end by counting.
      w.Header().set(http::field::content_length, "7");
      (void)co_await w.Write("one,");
      (void)co_await w.Flush();
      (void)co_await w.Write("two");
    }
    if (p == "/big") (void)co_await w.Write(big);
    if (p == "/no-content") {
      w.WriteHeader(204);
      Error e = co_await w.Write("x");
      noContentWrite.set_value(e.Text());
    }
    if (p == "/not-modified") w.WriteHeader(304);
    if (p == "/trailers") {
      (void)co_await w.Write("data");
      // Set while the short body is still held back, so the header can still switch to chunking
      // and announce the name, although "data" alone would have gone out with a Content-Length of
      // 4.
      w.Trailer().set("X-Checksum", "abc");
    }
    if (p == "/trailers-flushed") {
      (void)co_await w.Write("da");
      (void)co_await w.Flush();
      (void)co_await w.Write("ta");
      // The header left with the flush, so this name comes too late to be announced; the value
      // must still arrive behind the last chunk.
      w.Trailer().set("X-Checksum", "def");
      w.Trailer().set(http::field::content_length, "99");  // never a trailer
    }
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string contentLength;  // "" when the answer is chunked or carries none
    bool chunked;
  };
  const Case cases[] = {
      {"/nothing", 200, "", "0", false},
      {"/status-only", 404, "", "0", false},
      {"/twice", 201, "created", "7", false},
      {"/body", 200, "abc", "3", false},
      {"/flush", 200, "one,two", "", true},
      {"/declared-flush", 200, "one,two", "7", false},
      {"/big", 200, big, "", true},
      {"/no-content", 204, "", "", false},
      {"/not-modified", 304, "", "", false},
      {"/trailers", 200, "data", "", true},
      {"/trailers-flushed", 200, "data", "", true},
  };
  RawClient c(srv.addr());  // all on one connection: every answer must end exactly where it says
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send("GET " + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 100 KiB of body.
    EXPECT_TRUE(res->body == k.body) << k.path << ": " << res->body.size() << " bytes";
    EXPECT_EQ(res->Get("Content-Length"), k.contentLength) << k.path;
    EXPECT_EQ(res->chunked, k.chunked) << k.path;
  }
  // Sent in one go: the second answer can only be read if the trailer section of the first ends
  // where it should.
  ASSERT_TRUE(c.Send("GET /trailers HTTP/1.1\r\nHost: x\r\n\r\nGET /trailers-flushed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto t1 = c.ReadResponse();
  auto t2 = c.ReadResponse();
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->Trailer("X-Checksum"), "abc");
  EXPECT_EQ(t1->Get("Trailer"), "X-Checksum");
  EXPECT_EQ(t2->Trailer("X-Checksum"), "def");
  EXPECT_EQ(t2->Trailer("Content-Length"), "");
  EXPECT_EQ(noContentWrite.get_future().get(), ErrBodyNotAllowed.Text());
}

// The Trailer field of a chunked answer names only the trailers that go out: a
// name a handler made up that is no token is dropped there as in the trailer
// section, and cannot start a header field of its own.
TEST(ServerResponse, TrailerNamesThatAreNoTokensAreNotAnnounced) {
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> {
    // Both names are set before the flush, so they are known when the header is written and both
    // are candidates for its Trailer field.
    w.Trailer().insert("Bad\r\nX-Injected", "1");
    w.Trailer().insert("X-Sum", "2");
    (void)co_await w.Write("da");
    (void)co_await w.Flush();
  });
  auto res = RoundTrip(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->chunked);
  EXPECT_FALSE(res->Has("X-Injected"));
  EXPECT_EQ(res->Get("Trailer"), "X-Sum");
  EXPECT_EQ(res->Trailer("X-Sum"), "2");
}

TEST(ServerResponse, HeadAnswersCarryTheLengthButNoBody) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/declared") {
      // A HEAD handler may declare a length and write nothing. That must not count as a short
      // body, which would close the connection the next request uses.
      w.Header().set(http::field::content_length, "100");
      co_return;
    }
    (void)co_await w.Write("hello");
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The argument says that this answers a HEAD, so the client does not wait for the 5 bytes
  // Content-Length announces.
  auto res = c.ReadResponse(true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Get("Content-Length"), "5");
  ASSERT_TRUE(c.Send("HEAD /declared HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto declared = c.ReadResponse(true);
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->Get("Content-Length"), "100");
  // No body bytes went out: the next answer starts right after the headers.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = c.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello");
}

TEST(ServerResponse, FlushedBytesReachTheClientBeforeTheHandlerEnds) {
  Gate gate;
  LiveServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    (void)co_await w.Write("first;");
    (void)co_await w.Flush();
    co_await gate.Wait();
    (void)co_await w.Write("second");
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The handler reaches the gate after its Flush, so from here on the first chunk is due without
  // any further step by the handler.
  ASSERT_TRUE(gate.WaitEntered());
  // The header and the first chunk are there while the handler still waits.
  std::string head = c.ReadBytes(1);
  std::string early = head;
  // Read byte by byte so that nothing behind the first chunk is swallowed; the last check needs
  // the rest complete. The time limit turns a missing flush into a failure instead of a hang.
  while (early.find("first;\r\n") == std::string::npos && c.Readable(std::chrono::seconds(10))) {
    std::string more = c.ReadBytes(1);
    if (more.empty()) break;
    early += more;
  }
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos) << early;
  EXPECT_NE(early.find("\r\n\r\n6\r\nfirst;\r\n"), std::string::npos) << early;
  gate.Open();
  // 16 bytes: 3 for the size line, 8 for "second" and its line end, 5 for the last chunk and the
  // closing blank line.
  EXPECT_EQ(c.ReadBytes(16), "6\r\nsecond\r\n0\r\n\r\n");
}

TEST(ServerResponse, HTTP10ClientGetsAStreamedBodyUntilTheClose) {
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> {
    (void)co_await w.Write("a");
    (void)co_await w.Flush();
    (void)co_await w.Write("b");
    w.Trailer().set("X-T", "dropped");
  });
  // HTTP/1.0 knows no chunked coding, so a body of unknown length can only end with the close.
  // That overrides the keep-alive the client asks for.
  auto res = RoundTrip(srv.addr(), "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->chunked);
  EXPECT_EQ(res->Get("Connection"), "close");
  EXPECT_EQ(res->body, "ab");
}

TEST(ServerResponse, WritesBeyondTheDeclaredLengthFailAndAShortBodyClosesTheConnection) {
  std::promise<std::string> overrun;
  LiveServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().set(http::field::content_length, "10");
    if (r.path == "/over") {
      (void)co_await w.Write("0123456789");
      // The eleventh byte of a declared ten. It must fail without reaching the wire, so the client
      // still reads exactly the ten digits.
      Error e = co_await w.Write("x");
      overrun.set_value(e.Text());
      co_return;
    }
    (void)co_await w.Write("0123");
  });
  auto over = RoundTrip(srv.addr(), "GET /over HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body, "0123456789");
  EXPECT_EQ(overrun.get_future().get(), ErrContentLength.Text());

  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = c.ReadToEnd();  // ends with the close, four bytes into the body
  EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos) << raw;
  // The last 8 bytes are the 4 that end the header and the 4 of the body that were written.
  EXPECT_EQ(raw.substr(raw.size() - 8), "\r\n\r\n0123") << raw;
}

TEST(ServerResponse, HeaderValuesCannotStartFieldsOfTheirOwn) {
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> {
    w.Header().set("X-Note", "a\r\nInjected: yes");
    co_return;
  });
  auto res = RoundTrip(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->Has("Injected"));
  // CR and LF become one blank each, hence the two blanks.
  EXPECT_EQ(res->Get("X-Note"), "a  Injected: yes");
}

TEST(ServerResponse, HijackedConnectionEchoes) {
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> {
    // From here the handler owns the byte stream and has to write the status line itself.
    auto hj = w.Hijack();
    if (!hj) co_return;
    auto& sock = *hj->socket;
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    // Bytes the client sent right behind the request are already in the buffer.
    out += beast::buffers_to_string(hj->buffer->data());
    hj->buffer->consume(hj->buffer->size());
    // as_tuple hands errors back as values, so a client that goes away ends the loop below instead
    // of throwing out of the handler.
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    char buf[256];
    while (!ec) {
      auto [rec, got] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      std::tie(ec, n) = co_await asio::async_write(sock, asio::buffer(buf, got), asio::as_tuple(asio::use_awaitable));
    }
    (void)co_await w.Write("never sent");
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly;"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 101);
  EXPECT_EQ(c.ReadBytes(6), "early;");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.ReadBytes(4), "ping");
  // The half-close gives the handler's read an end of stream, which ends the echo loop and lets
  // the connection close.
  c.CloseWrite();
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerResponse, TakeOverAfterTheHeaderFailsAndBreaksTheAnswerOff) {
  std::promise<bool> refused;
  LiveServer srv([&](ResponseWriter& w, Request&) -> Task<void> {
    (void)co_await w.Write("partial");
    (void)co_await w.Flush();
    // The header is already out, so the take-over is refused. The attempt still marks the answer
    // as broken off, which is why the client sees a close and no last chunk.
    refused.set_value(!w.Hijack().ok());
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = c.ReadToEnd();
  EXPECT_TRUE(refused.get_future().get());
  EXPECT_NE(raw.find("7\r\npartial\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << raw;  // no last chunk: visibly cut off
}

}  // namespace
}  // namespace velmo::net::testing
