// The HTTP/1.1 server over real loopback connections: listening, request
// fields, keep-alive rules, malformed requests and descriptor flags.
#include "net/server/Server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "net/Gate.h"
#include "net/LiveServer.h"
#include "support/RawClient.h"

namespace velmo::net::testing {
namespace {

// Answers with the request as the handler saw it, one field per line.
Task<void> echoRequest(ResponseWriter& w, Request& r) {
  // Each value is closed by a newline, so a test can pin an empty one: searching for "rawPath=\n"
  // matches just when nothing follows the equals sign. The names differ in case on purpose of the
  // search too: "path=" does not occur in "rawPath=".
  std::string out;
  out += "method=" + r.method + "\n";
  out += "target=" + r.target + "\n";
  out += "path=" + r.path + "\n";
  out += "rawPath=" + r.rawPath + "\n";
  out += "query=" + r.rawQuery + "\n";
  out += "version=" + std::to_string(r.version) + "\n";
  out += "host=" + r.host + "\n";
  out += "length=" + std::to_string(r.contentLength) + "\n";
  out += "x=" + std::string(r.header["X-Test"]) + "\n";
  out += "remote=" + r.remoteAddr + "\n";
  (void)co_await w.Write(out);
}

// A plain substring search: an expected line given without its newline is a prefix, so "length=3"
// would also match "length=30".
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A live upgrade's listener: the next server takes over a copy of the socket
// and serves it once the first one has closed its own; connections that came
// meanwhile wait in the socket's queue and are served too.
TEST(Server, TakesOverAListeningSocketItIsGiven) {
  // The name is captured by value because the handler outlives this call. A coroutine lambda's
  // captures live in the closure, not in the coroutine frame, so the handler object has to outlast
  // the requests it serves.
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write(name); };
  };
  LiveServer first(named("first"));
  // Taken while the first server still listens; after its shutdown there is nothing left to copy,
  // as the check below shows. The open copy is what keeps the socket listening once the first
  // server has closed its own.
  UniqueFd copy = first.server().DupListener();
  ASSERT_TRUE(copy);
  // Close-on-exec belongs to the descriptor, not to the socket, and a plain dup() clears it, so
  // the copy is checked for itself.
  EXPECT_EQ(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const std::string addr = first.addr();
  ASSERT_TRUE(first.Stop(std::chrono::seconds(1)).Is(ErrServerClosed));
  EXPECT_FALSE(first.server().DupListener()) << "none once shut down";

  RawClient queued(addr);  // accepted by the kernel, not yet by a server
  // The kernel completes the connection because the copy still listens. With every descriptor of
  // the socket closed it would be refused here.
  ASSERT_TRUE(queued.connected());
  ServerConfig cfg;
  // The raw descriptor passes from the guard to the next server's config; from here on the guard
  // must not close it.
  cfg.listenFd = copy.release();
  LiveServer next(named("next"), cfg);
  // The same address, port included, shows that the socket was taken over rather than a new one
  // bound.
  EXPECT_EQ(next.addr(), addr);
  ASSERT_TRUE(queued.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = queued.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "next");
}

// Every I/O thread accepts for itself: with all of them but one held up in a
// handler, new connections are still accepted, and served there.
TEST(Server, EachIoThreadAcceptsNewConnectionsForItself) {
  constexpr int kThreads = 3;
  // This mutex guards release and heldThreads, which the handlers on the I/O threads share with
  // the test's thread. The one condition variable serves both directions: handlers announce
  // themselves, and the test lets them go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::set<std::string> heldThreads;
  // A thread id can only be streamed, not converted directly; as text it can travel in a response
  // body and be compared with the held ones.
  auto threadName = [] {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
  };
  ServerConfig cfg;
  cfg.threads = kThreads;
  LiveServer srv(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        const std::string self = threadName();
        if (r.path == "/hold") {
          // Holds the I/O thread itself, not only this handler.
          std::unique_lock lock(mu);
          // Recorded before blocking, so the test learns which thread is stuck and can wait for
          // the next one.
          heldThreads.insert(self);
          cv.notify_all();
          // A blocking wait, where a co_await would hand the thread back to the server. It gives
          // up the mutex while it sleeps, so a second held handler can register; the lock's scope
          // ends before the co_await below.
          cv.wait(lock, [&] { return release; });
        }
        (void)co_await w.Write(self);
      },
      cfg);
  // Frees the held threads however the test ends, including the early return of a failed ASSERT.
  // It is declared after the server and so destroyed before it: the threads are let go before the
  // server is torn down.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  } releaseAtEnd{mu, cv, release};

  std::vector<std::unique_ptr<RawClient>> holders;
  // One connection at a time, each of which must add a new thread to the set. With three threads,
  // held runs through 1 and 2; if the second connection landed on the thread already held, the set
  // would stay at one name and the wait below would time out.
  for (std::size_t held = 1; held < kThreads; ++held) {
    holders.push_back(std::make_unique<RawClient>(srv.addr()));
    ASSERT_TRUE(holders.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The predicate is checked under the mutex before sleeping, so a handler that registered
    // before this point is not missed.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return heldThreads.size() == held; }))
        << "connection " << held << " was not accepted with " << held - 1 << " I/O threads held";
  }
  std::set<std::string> servedBy;
  // Repeated because a single connection could reach the free thread by chance. One left to a held
  // thread would get no answer.
  for (int i = 0; i < 20; ++i) {
    RawClient c(srv.addr());
    ASSERT_TRUE(c.Send("GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << "connection " << i;
    servedBy.insert(res->body);
  }
  // Three threads less the two held leave one name.
  EXPECT_EQ(servedBy.size(), 1u);
  {
    std::lock_guard lock(mu);
    for (const std::string& t : servedBy) EXPECT_EQ(heldThreads.count(t), 0u) << "served by a held thread";
  }
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Atomic because the handler counts on an I/O thread while the test reads from its own.
  std::atomic<int> calls{0};
  LiveServer srv([&](ResponseWriter& w, Request& r) -> Task<void> {
    ++calls;
    (void)co_await w.Write("hello " + r.path);
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello /n" + std::to_string(i));
    // The handler sets no length and no Connection field: the server works out the first from the
    // body, and leaves the second out because HTTP/1.1 persists by default.
    EXPECT_EQ(res->Get("Content-Length"), std::to_string(res->body.size()));
    EXPECT_FALSE(res->Has("Connection"));
    EXPECT_TRUE(res->Has("Date"));
  }
  // Pipelined, with a stray blank line between: answered in order.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both requests went out in one send, so the server has to keep the bytes that follow the first
  // one for its next round.
  auto a = c.ReadResponse();
  auto b = c.ReadResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello /a");
  EXPECT_EQ(b->body, "hello /b");
  // Three from the loop and two pipelined: the blank line did not count as a request.
  EXPECT_EQ(calls.load(), 5);
}

// A request that arrives while the previous one's handler runs (its bytes
// announced before the connection waits again) is served once that handler
// ends; the connection must not wait for more input first. Also when the
// client is watched by then (a read of the socket is pending as the bytes come).
TEST(Server, RequestSentWhileTheHandlerRunsIsServedAfterIt) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds watchDelay;
  };
  // Thirty seconds is far longer than the case runs, so no watch begins; zero starts it with the
  // handler.
  const Case cases[] = {{"unwatched", std::chrono::seconds(30)}, {"watched", std::chrono::nanoseconds::zero()}};
  for (const auto& tc : cases) {
    // Declared before the server, so that it outlives the handlers that refer to it.
    Gate gate;
    ServerConfig cfg;
    cfg.clientWatchDelay = tc.watchDelay;
    LiveServer srv(
        [&](ResponseWriter& w, Request& r) -> Task<void> {
          if (r.path == "/slow") co_await gate.Wait();
          (void)co_await w.Write("done " + r.path);
        },
        cfg);
    RawClient c(srv.addr());
    ASSERT_TRUE(c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")) << tc.name;
    auto first = c.ReadResponse();
    ASSERT_TRUE(first) << tc.name;
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")) << tc.name;
    // The next request must not go out before the handler is running: sent earlier, it could be
    // read together with this one and would test plain pipelining instead.
    ASSERT_TRUE(gate.WaitEntered()) << tc.name;
    ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n")) << tc.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server takes the event while the handler runs
    gate.Open();
    auto slow = c.ReadResponse();
    auto next = c.ReadResponse();
    ASSERT_TRUE(slow && next) << tc.name;
    EXPECT_EQ(slow->body, "done /slow") << tc.name;
    EXPECT_EQ(next->body, "done /next") << tc.name;
  }
}

TEST(Server, FillsTheRequestAsSent) {
  LiveServer srv(echoRequest);
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> lines;
  };
  // The raw path is kept when decoding loses something: "/a%2Fb" becomes "/a/b", which no longer
  // tells the escaped slash from a separator. "/plain/p%20q" becomes "/plain/p q", which escapes
  // back to what was sent, so its raw path is empty. The query stays undecoded, which is why "%zz"
  // passes there although it is refused in a path. The version is major times ten plus minor, and
  // a length of -1 means unknown.
  const Case cases[] = {
      {"origin form with escapes",
       "GET /a%2Fb/c%20d?x=1&y=%zz HTTP/1.1\r\nHost: example.com:8080\r\nX-Test: v\r\n\r\n",
       {"method=GET", "target=/a%2Fb/c%20d?x=1&y=%zz", "path=/a/b/c d", "rawPath=/a%2Fb/c%20d", "query=x=1&y=%zz",
        "version=11", "host=example.com:8080", "x=v", "length=0"}},
      {"standard escaping keeps no raw path", "GET /plain/p%20q HTTP/1.1\r\nHost: h\r\n\r\n",
       {"path=/plain/p q", "rawPath=\n", "query=\n"}},
      {"absolute form takes the host from the target",
       "GET http://other.example:81/p%20q?k=v HTTP/1.1\r\nHost: ignored\r\n\r\n",
       {"target=http://other.example:81/p%20q?k=v", "path=/p q", "query=k=v", "host=other.example:81"}},
      {"HTTP/1.0 needs no host", "GET /old HTTP/1.0\r\n\r\n", {"version=10", "host=\n", "path=/old"}},
      {"any token is a method", "PURGE /x HTTP/1.1\r\nHost: h\r\n\r\n", {"method=PURGE"}},
      {"declared length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", {"length=3"}},
      {"chunked length is unknown", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"length=-1"}},
  };
  for (const auto& c : cases) {
    auto res = RoundTrip(srv.addr(), c.request);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(has(res->body, l)) << c.name << ": " << l << "\n" << res->body;
    // The client's port is picked by the system, so the check stops at the colon.
    EXPECT_TRUE(has(res->body, "remote=127.0.0.1:")) << c.name;
  }
}

TEST(Server, OptionsStarIsAnsweredByTheServer) {
  std::atomic<int> calls{0};
  LiveServer srv([&](ResponseWriter&, Request&) -> Task<void> {
    ++calls;
    co_return;
  });
  RawClient c(srv.addr());
  // The GET behind it shows that the connection survives an answer the server gives by itself.
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto opt = c.ReadResponse();
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->status, 200);
  EXPECT_EQ(opt->Get("Content-Length"), "0");
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  // A handler that writes nothing still yields a 200.
  EXPECT_EQ(next->status, 200);
  // The GET alone reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, ConnectionPersistenceRules) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> Task<void> {
    // Set before the body is written, while the header can still change.
    if (r.path == "/close") w.Header().set(http::field::connection, "close");
    (void)co_await w.Write("ok");
  });
  struct Case {
    std::string name;
    std::string request;
    std::string connectionField;  // expected Connection field of the answer
    bool stays;                   // the connection serves another request
  };
  // The two versions have opposite defaults: HTTP/1.1 persists without saying so, while HTTP/1.0
  // closes unless the client asks for keep-alive, and the answer then has to confirm it.
  const Case cases[] = {
      {"HTTP/1.1 persists", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"client asks to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"handler asks to close", "GET /close HTTP/1.1\r\nHost: x\r\n\r\n", "close", false},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", "close", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  for (const auto& c : cases) {
    RawClient client(srv.addr());
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->body, "ok") << c.name;
    EXPECT_EQ(res->Get("Connection"), c.connectionField) << c.name;
    if (c.stays) {
      // Sent as HTTP/1.1 even after an HTTP/1.0 request: what is tested is that the connection
      // still serves.
      ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto again = client.ReadResponse();
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->body, "ok") << c.name;
    } else {
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
  }
}

TEST(Server, MalformedRequestsAreRefusedAndTheServerCarriesOn) {
  std::atomic<int> calls{0};
  ServerConfig cfg;
  cfg.maxHeaderBytes = 4096;
  LiveServer srv(
      [&](ResponseWriter& w, Request&) -> Task<void> {
        ++calls;
        (void)co_await w.Write("ok");
      },
      cfg);
  // Longer than the 4096-byte limit by itself, whether it stands in a field or in the request
  // line.
  const std::string big(5000, 'a');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The two gzip cases differ in framing. Without a final chunked the end of the body cannot be
  // known, hence 400; with it the framing is sound but the coding is not supported, hence 501. The
  // endless request line has no line end, so the server must refuse it on size without waiting for
  // the rest.
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"blank in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"cut escape in the path", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n", 400},
      {"non-numeric length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding that does not end in chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute target without a rooted path", "GET mailto:a@b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"endless request line", "GET /" + big, 431},
  };
  // Looked up with at(), which throws for a status missing here, so a new case with another status
  // needs its body added.
  const std::map<int, std::string> bodies = {{400, "400 Bad Request\n"},
                                             {417, "417 Expectation Failed\n"},
                                             {431, "431 Request Header Fields Too Large\n"},
                                             {501, "501 Not Implemented\n"}};
  for (const auto& c : cases) {
    // A connection for each case, since every refusal closes the one it came on.
    RawClient client(srv.addr());
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->Get("Connection"), "close") << c.name;
    EXPECT_EQ(res->Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(res->Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(res->body, bodies.at(c.status)) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
  // The refusals came before the handler; the request below is the first to reach it.
  EXPECT_EQ(calls.load(), 0);
  auto ok = RoundTrip(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
}

TEST(Server, HeaderLimitCountsTheWholeHeaderAcrossReads) {
  ServerConfig cfg;
  cfg.maxHeaderBytes = 4096;
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); }, cfg);

  // Just under the limit: served.
  auto fits = RoundTrip(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(3900, 'a') + "\r\n\r\n");
  // The header is 16 + 9 + 5 + 3900 + 2 + 2 = 3934 bytes, under 4096.
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);

  // Many small fields sent one by one, each parsed as it arrives, add up past it.
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // The opening lines take 25 bytes, the first ten fields 68 each and the later ones 69. After 59
  // fields that makes 4086 bytes and the 60th brings it to 4155, past the limit, so a hundred are
  // enough. A server that counted only what is still unparsed would not notice.
  for (int i = 0; i < 100; ++i) {
    // Stops once the server has closed or answered: data sent to a closed socket can provoke a
    // reset, which may discard the answer before it is read. The short wait also spaces the fields
    // out, so that they tend to arrive in separate reads.
    if (!c.Send("X-F" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n")) break;
    if (c.Readable(std::chrono::milliseconds(1))) break;
  }
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
}

TEST(Server, ListenReportsTheSystemError) {
  LiveServer first([](ResponseWriter&, Request&) -> Task<void> { co_return; });
  ServerConfig cfg;
  // The port the first server really got, so that binding it again must fail.
  cfg.addr = first.addr();
  Server second(cfg, HandlerFunc([](ResponseWriter&, Request&) -> Task<void> { co_return; }));
  Error err = second.Listen();
  EXPECT_EQ(err.Text(), "listen tcp " + first.addr() + ": bind: address already in use");

  // This one fails on the address itself, so the message names no bind step.
  cfg.addr = "127.0.0.1";
  Server noPort(cfg, HandlerFunc([](ResponseWriter&, Request&) -> Task<void> { co_return; }));
  EXPECT_EQ(noPort.Listen().Text(), "listen tcp 127.0.0.1: missing port in address");
}

TEST(Server, EmptyHostListensOnAllInterfaces) {
  ServerConfig cfg;
  cfg.addr = ":0";
  Server srv(cfg, HandlerFunc([](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); }));
  // An Error tests true when something failed, so false here means that the server listens.
  ASSERT_FALSE(srv.Listen());
  std::string local = srv.LocalAddr();
  // Cut at the last colon, because an IPv6 address has colons of its own: "[::]:40123" gives
  // "40123".
  std::string port = local.substr(local.rfind(':') + 1);
  EXPECT_NE(port, "0");
  Error served;
  // Serve blocks until the shutdown, so it needs a thread of its own. Its result is read after the
  // join, which makes the write visible here; joining before the Shutdown call would wait forever.
  std::thread t([&] { served = srv.Serve(); });
  auto res = RoundTrip("127.0.0.1:" + port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  srv.Shutdown(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(served.Is(ErrServerClosed)) << served.Text();
}

TEST(Server, ListeningAndAcceptedSocketsAreCloseOnExec) {
  LiveServer srv([](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); });
  int port = std::stoi(srv.addr().substr(srv.addr().rfind(':') + 1));
  RawClient c(srv.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());  // the connection is accepted and stays open

  // The server's descriptors are the sockets whose local port is the server's.
  int found = 0;
  // Linux lists the process's open descriptors here, one entry named by number for each.
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips "." and "..", and the descriptor that reads this directory.
    if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Fails for descriptors that are not sockets, which are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    // Stays -1 for other address families, and so matches no port. The test's own client socket is
    // left out as well: the server's port is its remote one, not its local one.
    int local = -1;
    if (sa.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    if (local != port) continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  ::closedir(dir);
  // A lower bound, since each I/O thread may hold its own copy of the listener.
  EXPECT_GE(found, 2);  // the listener and the accepted connection
}

TEST(Server, ServeAfterShutdownReturnsClosed) {
  ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  Server srv(cfg, HandlerFunc([](ResponseWriter&, Request&) -> Task<void> { co_return; }));
  ASSERT_FALSE(srv.Listen());
  // Comes before Serve, so the shutdown has to be remembered: Serve must return at once instead of
  // starting to accept. It is final too, as a later Listen is refused with the same error.
  srv.Shutdown(std::chrono::seconds(1));
  EXPECT_TRUE(srv.Serve().Is(ErrServerClosed));
  EXPECT_TRUE(srv.Listen().Is(ErrServerClosed));
}

}  // namespace
}  // namespace velmo::net::testing
