// Request bodies on the server: streamed to the handler in pieces, framing by
// length or chunks, "100 Continue", unread bodies, malformed chunks and the
// read time limit.
#include <gtest/gtest.h>

#include <future>

#include "net/LiveServer.h"
#include "support/RawClient.h"
#include "net/server/Server.h"

namespace velmo::net::testing {
namespace {

// Reads the whole body in pieces of at most `piece` bytes; the error text, if any, in *err.
Task<std::string> readAll(Request& r, std::size_t piece, std::string* err = nullptr, int* reads = nullptr) {
  // Starts empty and is returned on failure too, so a caller that needs to know whether the body
  // is complete must pass err and check that it stayed empty.
  std::string body;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = co_await r.body->Read(asio::buffer(buf));
    if (!n) {
      if (err) *err = n.error().Text();
      break;
    }
    // A successful read of zero bytes marks the end of the body. The check comes before the count,
    // so *reads covers only the pieces that carried data.
    if (*n == 0) break;
    if (reads) ++*reads;
    body.append(buf.data(), *n);
  }
  co_return body;
}

TEST(ServerBody, LengthAndChunkedBodiesReachTheHandler) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> Task<void> {
    std::string err;
    // Seven bytes fit neither chunk of "hello world" (5 and 6), and the body's 11 bytes need at
    // least two reads, so the pieces have to be joined correctly across reads and chunk
    // boundaries.
    std::string body = co_await readAll(r, 7, &err);
    if (!err.empty()) body = "error: " + err;  // (g++ 12 mishandles temporaries of ?: inside co_await)
    (void)co_await w.Write(body);
  });
  std::string big(300000, 'x');
  // Marks every 997th byte with a changing letter: 0 gets 'a', 997 gets 'j' (997 % 26 = 9), 1994
  // gets 's'. In a run of plain x, pieces swapped or repeated in place of others could go
  // unnoticed.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"chunked with extension and trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
       "hello world"},
      {"chunked, capitalised", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "abc"},
      {"no body", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"large length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + big, big},
  };
  for (const auto& c : cases) {
    auto res = RoundTrip(srv.addr(), c.request);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two strings
    // of 300000 bytes.
    EXPECT_TRUE(res->body == c.body) << c.name << ": got " << res->body.size() << " bytes";
  }
}

TEST(ServerBody, BodyIsHandedOverAsItArrives) {
  // The handler gets the first part while the client still holds back the rest.
  std::promise<std::string> firstPiece;
  LiveServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
    char buf[64];
    auto n = co_await r.body->Read(asio::buffer(buf));
    firstPiece.set_value(n ? std::string(buf, *n) : "error");
    std::string rest = co_await readAll(r, 64);
    (void)co_await w.Write("rest=" + rest);
  });
  for (bool chunked : {false, true}) {
    // A promise can be fulfilled only once, so each round needs a new one. The handler refers to
    // this variable, so it must be replaced, and its future taken, before the request is sent.
    firstPiece = std::promise<std::string>();
    auto got = firstPiece.get_future();
    RawClient c(srv.addr());
    if (chunked) {
      ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
    } else {
      // The length of 12 covers the 5 bytes of "first" sent now and the 7 of " second", sent after
      // the handler has reported its first piece.
      ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nfirst"));
    }
    // A server that collected the whole body before calling the handler would never get here, as
    // the rest is still unsent. The time limit turns that into a failure instead of a hang.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), "first");
    ASSERT_TRUE(c.Send(chunked ? "7\r\n second\r\n0\r\n\r\n" : " second"));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "rest= second");
  }
}

TEST(ServerBody, ContinueIsSentOnTheFirstReadOnly) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/ignore") {
      (void)co_await w.Write("not read");
      co_return;
    }
    std::string body = co_await readAll(r, 2);
    (void)co_await w.Write("got " + body);
  });

  // The client sends the body only after the interim answer.
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Takes exactly the interim answer's bytes, leaving the stream at the final response. A second
  // interim answer would then turn up where status 200 is expected.
  EXPECT_EQ(c.ReadBytes(interim.size()), interim);
  ASSERT_TRUE(c.Send("abcdef"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "got abcdef");  // read in three pieces, one interim answer
  // The connection goes on with the next request.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nzz"));
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "got zz");

  // A handler that never reads: no interim answer, and the body that was never
  // asked for cannot be skipped, so the connection closes.
  RawClient d(srv.addr());
  ASSERT_TRUE(d.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n"));
  auto ignored = d.ReadResponse();
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, "not read");
  EXPECT_EQ(ignored->Get("Connection"), "close");
  EXPECT_TRUE(d.WaitClosed());
}

TEST(ServerBody, UnreadBodyIsSkippedOrClosesTheConnection) {
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); });
  struct Case {
    std::string name;
    std::string request;
    // Whether the connection must remain usable after the response.
    bool stays;
  };
  const std::string huge(400 * 1024, 'h');
  const Case cases[] = {
      {"short length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", true},
      {"short chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"long length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge,
       false},
  };
  for (const auto& c : cases) {
    RawClient client(srv.addr());
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->body, "ok") << c.name;
    if (c.stays) {
      // HTTP/1.1 connections persist by default, so one that stays open needs no Connection field.
      EXPECT_FALSE(res->Has("Connection")) << c.name;
      // A second request on the same connection shows that the unread body was skipped: leftover
      // bytes such as "hello" would otherwise be parsed as the start of this request.
      ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = client.ReadResponse();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body, "ok") << c.name;
    } else {
      EXPECT_EQ(res->Get("Connection"), "close") << c.name;
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
  }
}

TEST(ServerBody, MalformedChunkingFailsTheReadAndAnswers400) {
  // Declared before srv and so destroyed after it, because the handler keeps a reference to it.
  std::promise<std::string> seen;
  LiveServer srv([&](ResponseWriter&, Request& r) -> Task<void> {
    std::string err;
    (void)co_await readAll(r, 64, &err);
    seen.set_value(err);  // and the handler answers nothing itself
  });
  auto res = RoundTrip(srv.addr(),
                       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nxx\r\n0\r\n\r\n");
  ASSERT_TRUE(res);
  // The handler wrote nothing, so this status comes from the server. The first chunk, "abc", is
  // well formed; it is the next size line, "zz", that is not hexadecimal.
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->Get("Connection"), "close");
  auto err = seen.get_future();
  ASSERT_EQ(err.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(err.get(), ErrMalformedChunk.Text());
}

TEST(ServerBody, SlowBodyFailsAtTheReadLimitAndTheHandlerStillAnswers) {
  ServerConfig cfg;
  // Short enough to expire while the client, having sent 7 of its 100 bytes, stays silent.
  cfg.readTimeout = std::chrono::milliseconds(300);
  std::promise<bool> timedOut;
  LiveServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        std::vector<char> buf(64);
        // The loop is written out here because readAll passes on only the error's text, while Is()
        // below needs the Error itself.
        Error err;
        for (;;) {
          auto n = co_await r.body->Read(asio::buffer(buf));
          if (!n) {
            err = n.error();
            break;
          }
          if (*n == 0) break;
        }
        // Set before the response is written, so once the client has read the response the result
        // is ready and the final get() does not block.
        timedOut.set_value(err.Is(ErrReadTimeout));
        // A status chosen by the handler, which shows that the answer the client gets is the
        // handler's own.
        w.WriteHeader(413);
        (void)co_await w.Write("read request body: " + err.Text());
      },
      cfg);
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "read request body: i/o timeout");
  // 93 bytes of the body are still outstanding, so the server cannot tell where a next request
  // would begin.
  EXPECT_EQ(res->Get("Connection"), "close");
  EXPECT_TRUE(timedOut.get_future().get());
}

TEST(ServerBody, ClientGoneMidBodyFailsTheRead) {
  std::promise<std::string> seen;
  LiveServer srv([&](ResponseWriter&, Request& r) -> Task<void> {
    std::string err;
    (void)co_await readAll(r, 64, &err);
    seen.set_value(err);
  });
  {
    RawClient c(srv.addr());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this"));
    // Ends the stream after 9 of the 100 announced bytes.
    c.CloseWrite();
    // Waited for while c is still in scope, so the read has to fail because of CloseWrite() and
    // not because the client object was destroyed.
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), ErrUnexpectedEOF.Text());
  }
}

}  // namespace
}  // namespace velmo::net::testing
