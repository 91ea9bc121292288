#include "net/client/Transport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>

#include "net/client/IdlePool.h"
#include "net/ProxyTestKit.h"
#include "support/RunHandler.h"
#include "net/http/StringBody.h"
#include "net/TlsTestKit.h"
#include "net/Gate.h"

namespace velmo::net {
namespace {

using namespace proxytest;

// Keeps what the transport delivers.
class Collect final : public ResponseSink {
 public:
  // Stays 0 until Header is called, so a test can tell "no answer was delivered" from any real
  // status.
  int status = 0;
  Headers header;
  std::string body;
  Headers trailer;
  bool ended = false;

  // Overwrites rather than merges: were an interim answer handed on as a head, the final one would
  // replace it here.
  Task<Error> Header(const ResponseHead& head) override {
    status = head.status;
    header = head.ToHeaders();
    co_return Error();
  }
  // The pieces are views into memory this class does not own, so their bytes are copied out before
  // the coroutine finishes.
  Task<Error> Body(std::span<const std::string_view> pieces, bool) override {
    for (auto p : pieces) body.append(p);
    co_return Error();
  }
  // Trailer fields are kept apart from the header, so that a test can check that a field came
  // after the body and was not mixed into the head.
  Task<Error> End(std::span<const ResponseField> t) override {
    for (const ResponseField& f : t) trailer.insert(f.name, f.nameString, f.value);
    ended = true;
    co_return Error();
  }
  // No test using this sink wants a protocol switch; the error makes one show up as a failed round
  // trip.
  Task<Error> Upgrade(const ResponseHead&, asio::ip::tcp::socket&, asio::const_buffer) override {
    co_return Error::New("unexpected upgrade");
  }
};

// The host is left unset here. A test that needs another method, a body or a Host of its own
// changes the returned request.
ClientRequest get(const std::string& addr, std::string target = "/") {
  ClientRequest req;
  req.method = "GET";
  req.address = addr;
  req.target = std::move(target);
  return req;
}

// A copy of what a test usually asks about, which outlives the sink. Headers and trailers are not
// carried over; a test that needs them uses a Collect directly.
struct Outcome {
  RoundTripResult result;
  int status = 0;
  std::string body;
};

// Takes the request by value, so it lives in the coroutine frame for the whole exchange. The
// transport, and a body that req.body points to, remain the caller's and must outlive the await.
Task<Outcome> roundTrip(Transport& t, ClientRequest req) {
  Collect sink;
  RoundTripResult res = co_await t.RoundTrip(req, sink);
  co_return Outcome{res, sink.status, sink.body};
}

// Three requests one after the other must leave one idle connection and show the backend one peer
// address.
TEST(Transport, ReusesOneConnectionForSequentialRequestsOfAContext) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  Transport t;
  // The coroutine reads its captures through the closure, a temporary that lives until this full
  // expression ends. That covers the RunTask call; a task kept beyond it would refer to a dead
  // closure.
  std::size_t idle = RunTask([&]() -> Task<std::size_t> {
    for (int i = 0; i < 3; ++i) {
      // A target per round makes the three requests distinct: /n0, /n1, /n2.
      const std::string target = "/n" + std::to_string(i);
      Outcome o = co_await roundTrip(t, get(backend.addr(), target));
      EXPECT_TRUE(o.result.ok()) << o.result.err.Text();
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body, "ok");
    }
    // The executor of the running task selects the pool, which is why the count is taken here and
    // not after RunTask has returned.
    co_return t.IdleConnections(co_await asio::this_coro::executor, backend.addr());
  }());
  EXPECT_EQ(idle, 1u);
  // A new TCP connection would come from another client port, so the number of distinct remote
  // addresses is the number of connections used.
  std::set<std::string> peers;
  for (const Seen& s : seen->all()) peers.insert(s.remoteAddr);
  EXPECT_EQ(seen->size(), 3u);
  EXPECT_EQ(peers.size(), 1u) << "every request should have used the same connection";

  // Another context has a pool of its own: nothing of the first is handed to it.
  std::size_t idleElsewhere = RunTask([&]() -> Task<std::size_t> {
    co_return t.IdleConnections(co_await asio::this_coro::executor, backend.addr());
  }());
  EXPECT_EQ(idleElsewhere, 0u);
}

TEST(IdlePool, CeilingIsAQuarterOfTheFileLimitSharedByThePools) {
  constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t soft;
    std::size_t pools;
    std::size_t ceiling;
  } cases[] = {
      {20000, 1, 5000}, {20000, 4, 1250}, {1024, 16, 16}, {1024, 0, 256}, {3, 1, 0},
      {kUnlimited, 8, std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IdlePool::CeilingFor(c.soft, c.pools), c.ceiling) << c.soft << " over " << c.pools;
}

// Sets the soft limit on open files while it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit lim = old_;
    lim.rlim_cur = std::min(soft, old_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ~FileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

 private:
  rlimit old_{};
};

// An origin that holds the requests of round k ("/r<k>") until all of them
// are in, so that each round has that many requests in flight at once; every
// upstream connection shows as a remote address of its own.
class HeldRounds {
 public:
  static constexpr int kRounds = 24;

  HeldRounds()
      : seen_(std::make_shared<SeenLog>()),
        gates_(std::make_shared<std::array<testing::Gate, kRounds>>()),
        origin_(RecordingBackend(seen_,
                                 [gates = gates_](ResponseWriter& w, const Seen& s) -> Task<void> {
                                   co_await (*gates)[std::stoul(s.target.substr(2))].Wait();
                                   (void)co_await w.Write("ok");
                                 }),
                2) {}

  // Sends n requests at once through t, holds them until all have reached the
  // origin, then lets them go and waits for their answers.
  Task<void> Round(Transport& t, int n) {
    const int k = next_++;
    auto ex = co_await asio::this_coro::executor;
    int ok = 0;
    int done = 0;
    for (int i = 0; i < n; ++i)
      asio::co_spawn(ex, one(t, get(origin_.addr(), "/r" + std::to_string(k)), &ok, &done), asio::detached);
    testing::Gate& gate = (*gates_)[static_cast<std::size_t>(k)];
    EXPECT_TRUE(co_await WaitFor([&] { return gate.WaitEntered(n, std::chrono::seconds(0)); })) << "round " << k;
    gate.Open();
    EXPECT_TRUE(co_await WaitFor([&] { return done == n; })) << "round " << k;
    EXPECT_EQ(ok, n) << "round " << k;
  }

  // The upstream connections the origin has seen so far.
  std::size_t Connections() {
    std::set<std::string> peers;
    for (const Seen& s : seen_->all()) peers.insert(s.remoteAddr);
    return peers.size();
  }
  [[nodiscard]] const std::string& addr() const { return origin_.addr(); }

 private:
  static Task<void> one(Transport& t, ClientRequest req, int* ok, int* done) {
    Outcome o = co_await roundTrip(t, std::move(req));
    if (o.result.ok() && o.status == 200) ++*ok;
    ++*done;
  }

  std::shared_ptr<SeenLog> seen_;
  std::shared_ptr<std::array<testing::Gate, kRounds>> gates_;
  TestServer origin_;
  int next_ = 0;
};

TEST(TransportPool, OpensConnectionsForItsPeakOnceAndNoneForLaterRoundsOfThatLoad) {
  FileLimit files(20000);
  HeldRounds origin;
  Transport t;
  RunTask([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 3; ++round) {
      co_await origin.Round(t, 1024);
      EXPECT_EQ(origin.Connections(), 1024u) << "after round " << round;
      EXPECT_EQ(t.IdleConnections(ex, origin.addr()), 1024u) << "after round " << round;
    }
  }());
}

// A load that drops keeps what its new level needs; the connections only the
// earlier peak needed go once idle long enough, and with no load at all the
// rest go too. Sweeps are driven here in place of their timer.
TEST(TransportPool, ClosesWhatTheRecentPeakNoLongerNeedsOnceIdleLongEnough) {
  FileLimit files(20000);
  HeldRounds origin;
  Transport t;
  constexpr std::size_t kSurplusSweeps = IdlePool::kSurplusIdle / IdlePool::kSweepInterval;
  static_assert(IdlePool::kPeakSweeps < kSurplusSweeps);
  RunTask([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    IdlePool& pool = IdlePool::Of(ex);
    co_await origin.Round(t, 1024);
    // One round of the lower load per sweep interval.
    std::size_t sweeps = 0;
    for (; sweeps < kSurplusSweeps; ++sweeps) {
      co_await origin.Round(t, 256);
      pool.Sweep();
      EXPECT_EQ(t.IdleConnections(ex, origin.addr()), 1024u) << "after sweep " << sweeps + 1;
    }
    for (; sweeps < kSurplusSweeps + 3; ++sweeps) {
      co_await origin.Round(t, 256);
      pool.Sweep();
      EXPECT_EQ(t.IdleConnections(ex, origin.addr()), 256u) << "after sweep " << sweeps + 1;
    }
    EXPECT_EQ(origin.Connections(), 1024u) << "the lower load opened connections of its own";

    // No load: once the peak is forgotten, what idles past its time goes.
    for (std::size_t i = 0; i + 1 < kSurplusSweeps; ++i) pool.Sweep();
    EXPECT_EQ(t.IdleConnections(ex, origin.addr()), 256u) << "closed before their idle time was up";
    pool.Sweep();
    EXPECT_EQ(t.IdleConnections(ex, origin.addr()), 0u);
  }());
}

TEST(TransportPool, KeepsNoMoreIdleConnectionsThanItsCeiling) {
  FileLimit files(1600);
  HeldRounds origin;
  Transport t;
  RunTask([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::size_t ceiling = IdlePool::Of(ex).Ceiling();
    EXPECT_GT(ceiling, 0u);
    EXPECT_LT(ceiling, 600u);
    co_await origin.Round(t, 600);
    EXPECT_EQ(t.IdleConnections(ex, origin.addr()), ceiling);
    co_await origin.Round(t, 600);
    EXPECT_EQ(origin.Connections(), 600u + (600u - ceiling));
    EXPECT_EQ(t.IdleConnections(ex, origin.addr()), ceiling);
  }());
}

// The open sockets of this process connected to port.
std::vector<int> socketsTo(int port) {
  // Walks /proc/self/fd and asks each descriptor for its peer. getpeername fails on files, pipes
  // and listening sockets, which drops them. The backend's accepted sockets live in this process
  // too, but their peer is the client's ephemeral port, so just the client's end matches.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The family is checked before the port is read as IPv4, and the port is turned from network
    // to host order for the comparison.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      fds.push_back(fd);
  }
  return fds;
}

// Looks at the options of the real descriptor, found through the process's own file table, as the
// transport does not hand its sockets out.
TEST(Transport, UpstreamSocketsAreCloseOnExecWithoutDelay) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  Transport t;
  RunTask([&]() -> Task<void> {
    Outcome o = co_await roundTrip(t, get(backend.addr()));
    EXPECT_TRUE(o.result.ok()) << o.result.err.Text();
    // The connection is idle in the pool now. Backends are child processes:
    // they must not inherit it.
    std::vector<int> fds = socketsTo(backend.port());
    EXPECT_EQ(fds.size(), 1u);
    // Guards fds[0] below. A fatal ASSERT cannot be used here: it expands to a plain return, which
    // a coroutine does not allow.
    if (fds.size() != 1) co_return;
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    // Starts at 0, so a getsockopt call that fails leaves the expectation below unmet.
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ::getsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
  }());
}

// Compares the request byte for byte, which also proves that no header was added, such as a
// User-Agent or Accept of the transport's own.
TEST(Transport, SendsTheRequestAsGivenAndNothingOfItsOwn) {
  // Guards received, which the backend's handler writes and the test body reads.
  std::mutex mu;
  std::string received;
  RawBackend backend([&](int fd) {
    // What is returned may already hold part of the body, so the loop below searches before its
    // first recv.
    std::string got = RawBackend::ReadHeader(fd);
    // The chunked body follows the header.
    while (got.find("0\r\n\r\n") == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the client closed, a negative value an error. Either way the handler goes on with
      // what it has, and the comparison at the end shows what was missing.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Stored before the answer goes out: once the client has its answer, received is complete.
      std::lock_guard lock(mu);
      received = got;
    }
    RawBackend::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Transport t;
  Outcome o = RunTask([&]() -> Task<Outcome> {
    ClientRequest req;
    req.method = "POST";
    req.address = backend.addr();
    req.target = "/up?x=1";
    req.host = "front.example";
    // The two x-two fields must arrive as two lines in this order, and each name in the spelling
    // given here.
    req.header.insert("X-One", "1");
    req.header.insert("x-two", "a");
    req.header.insert("x-two", "b");
    req.header.insert(http::field::content_length, "999");  // the transport decides the framing
    // The second argument is the size of the pieces the body is handed out in: "hello" comes as
    // "hel" and "lo", hence the chunks of 3 and 2 bytes expected below.
    StringBody body("hello", 3);
    // -1 stands for a length not known in advance, which makes the transport use chunked framing.
    req.contentLength = -1;
    req.body = &body;
    co_return co_await roundTrip(t, std::move(req));
  }());
  ASSERT_TRUE(o.result.ok()) << o.result.err.Text();
  std::lock_guard lock(mu);
  EXPECT_EQ(received,
            "POST /up?x=1 HTTP/1.1\r\nHost: front.example\r\nX-One: 1\r\nx-two: a\r\nx-two: b\r\n"
            "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n");
}

// Two ways a dead pooled connection leaves the pool: a request that wants to use it finds it
// closed, or Sweep removes it.
TEST(Transport, ReplacesAConnectionTheBackendClosedWhileIdle) {
  std::atomic<int> closed{0};
  // Serves one request per connection, then closes it without saying so.
  RawBackend backend([&](int fd) {
    std::string head = RawBackend::ReadHeader(fd);
    if (head.find("POST") == 0) {
      // "data" follows; it may have come with the header.
      while (head.find("data") == std::string::npos) {
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
    }
    RawBackend::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ::shutdown(fd, SHUT_RDWR);
    // Counted after the shutdown, so a test that sees the new value knows the connection has
    // already been ended.
    closed++;
  });
  Transport t;
  RunTask([&]() -> Task<void> {
    Outcome first = co_await roundTrip(t, get(backend.addr()));
    EXPECT_TRUE(first.result.ok()) << first.result.err.Text();
    // Without this wait the second request could go out before the close and the test would prove
    // nothing.
    EXPECT_TRUE(co_await WaitFor([&] { return closed.load() == 1; }));
    // Not idempotent and with a body: it could not be sent twice, so the dead
    // connection must be noticed before it is used.
    ClientRequest post = get(backend.addr());
    post.method = "POST";
    // Declared in this scope because the request holds just a pointer to it; it must last until
    // the round trip is over.
    StringBody body("data");
    post.contentLength = 4;
    post.body = &body;
    Outcome second = co_await roundTrip(t, std::move(post));
    EXPECT_TRUE(second.result.ok()) << second.result.err.Text();
    EXPECT_EQ(second.status, 200);

    // One nobody takes again is found by the sweep.
    EXPECT_TRUE(co_await WaitFor([&] { return closed.load() == 2; }));
    auto ex = co_await asio::this_coro::executor;
    // Still counted although the backend has closed it: being in the pool says nothing about
    // whether the peer is still there.
    EXPECT_EQ(t.IdleConnections(ex, backend.addr()), 1u);
    IdlePool::Of(ex).Sweep();
    EXPECT_EQ(t.IdleConnections(ex, backend.addr()), 0u);
  }());
  // One connection for the GET and one for the POST. A third would mean that something was sent
  // again.
  EXPECT_EQ(backend.accepted(), 2);
}

// A request that may go out twice takes a pooled connection without a look
// when nothing has come on it since its answer; one the backend closed right
// after the answer (its end of stream came with the answer's last bytes, so no
// event follows) is then found dead on use, and the request goes out again on
// a new connection.
TEST(Transport, AGetOnAConnectionClosedWithItsAnswerGoesOutAgain) {
  std::atomic<int> closed{0};
  RawBackend backend([&](int fd) {
    RawBackend::ReadHeader(fd);
    RawBackend::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ::shutdown(fd, SHUT_RDWR);
    closed++;
  });
  Transport t;
  RunTask([&]() -> Task<void> {
    // Each round waits for its own close, so rounds 2 and 3 start with a connection in the pool
    // that is already dead.
    for (int i = 1; i <= 3; ++i) {
      Outcome o = co_await roundTrip(t, get(backend.addr()));
      EXPECT_TRUE(o.result.ok()) << i << ": " << o.result.err.Text();
      EXPECT_EQ(o.body, "ok") << i;
      EXPECT_TRUE(co_await WaitFor([&] { return closed.load() == i; }));
    }
  }());
  // Three answers over three connections: the repeats were hidden from the caller, whose round
  // trips all succeeded.
  EXPECT_EQ(backend.accepted(), 3);
}

// With nobody listening the failure belongs to the Request stage and the sink is never given a
// head, so the status stays 0. A caller can then still send an answer of its own.
TEST(Transport, ReportsAnUnreachableBackendBeforeTheAnswer) {
  Transport t;
  Outcome o = RunTask(roundTrip(t, get("127.0.0.1:" + std::to_string(DeadPort()))));
  EXPECT_EQ(o.result.stage, RoundTripStage::Request);
  // The first letter is left out so that "Connection refused" and "connection refused" both match.
  EXPECT_NE(o.result.err.Text().find("onnection refused"), std::string::npos) << o.result.err.Text();
  EXPECT_EQ(o.status, 0);
}

// A transport that sent the whole body before reading would wait forever on a backend that has
// stopped taking bytes. Sending and receiving must therefore run side by side.
TEST(Transport, RelaysAnEarlyAnswerWhileTheBodyIsStillBeingSent) {
  auto seen = std::make_shared<SeenLog>();
  // Answers before reading anything of a body too large to be buffered anywhere on the way.
  TestServer backend(HandlerFunc([](ResponseWriter& w, Request&) -> Task<void> {
    w.WriteHeader(413);
    (void)co_await w.Write("too big");
  }));
  Transport t;
  Outcome o = RunTask([&]() -> Task<Outcome> {
    ClientRequest req = get(backend.addr());
    req.method = "PUT";
    // 32 MiB in pieces of 64 KiB, that is 512 of them: far more than the socket buffers between
    // the two ends take.
    StringBody body(std::string(32 << 20, 'x'), 64 * 1024);
    req.contentLength = 32 << 20;
    req.body = &body;
    co_return co_await roundTrip(t, std::move(req));
  }());
  ASSERT_TRUE(o.result.ok()) << o.result.err.Text();
  EXPECT_EQ(o.status, 413);
  EXPECT_EQ(o.body, "too big");
}

// One connection carries a HEAD and then a GET. If the transport misjudged where the first answer
// ends, the second would be read wrongly.
TEST(Transport, SkipsInterimAnswersAndReadsHeadAnswersWithoutBody) {
  RawBackend backend([](int fd) {
    // Serves requests until ReadHeader comes back empty, so the connection stays open for reuse
    // between them.
    for (;;) {
      std::string head = RawBackend::ReadHeader(fd);
      if (head.empty()) return;
      if (head.starts_with("HEAD")) {
        // Announces 1000 bytes and sends none, as is right for HEAD. A client that waited for them
        // would hang.
        RawBackend::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      } else {
        // The two interim answers and the final one arrive together, so the parser must carry on
        // with bytes it has already read. The chunks "ab" and "c" make the body "abc", and X-Sum
        // comes after the last chunk.
        RawBackend::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                                "2\r\nab\r\n1\r\nc\r\n0\r\nX-Sum: 3\r\n\r\n");
      }
    }
  });
  Transport t;
  RunTask([&]() -> Task<void> {
    ClientRequest head = get(backend.addr());
    head.method = "HEAD";
    Outcome h = co_await roundTrip(t, std::move(head));
    EXPECT_TRUE(h.result.ok()) << h.result.err.Text();
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");

    // Uses the sink directly because Outcome leaves out the header and the trailer.
    Collect sink;
    ClientRequest req = get(backend.addr());
    RoundTripResult r = co_await t.RoundTrip(req, sink);
    EXPECT_TRUE(r.ok()) << r.err.Text();
    EXPECT_EQ(sink.status, 201);
    EXPECT_EQ(sink.body, "abc");
    EXPECT_EQ(Get(sink.trailer, "X-Sum"), "3");
    // The trailer field must not turn up in the header as well.
    EXPECT_EQ(Get(sink.header, "X-Sum"), "");
    // Both answers were complete: the one connection is idle again.
    EXPECT_EQ(t.IdleConnections(co_await asio::this_coro::executor, backend.addr()), 1u);
  }());
  EXPECT_EQ(backend.accepted(), 1);
}

// An answer given up halfway leaves unread bytes on the connection. In the pool they would be
// taken for the start of the next answer.
TEST(Transport, ClosesTheConnectionWhenTheSinkFails) {
  auto seen = std::make_shared<SeenLog>();
  TestServer backend(RecordingBackend(seen));
  // Fails on the head and would accept the rest, so the error seen below can come from Header
  // alone.
  class Failing final : public ResponseSink {
   public:
    Task<Error> Header(const ResponseHead&) override { co_return Error::New("client gone"); }
    Task<Error> Body(std::span<const std::string_view>, bool) override { co_return Error(); }
    Task<Error> End(std::span<const ResponseField>) override { co_return Error(); }
    Task<Error> Upgrade(const ResponseHead&, asio::ip::tcp::socket&, asio::const_buffer) override {
      co_return Error();
    }
  };
  Transport t;
  RunTask([&]() -> Task<void> {
    Failing sink;
    ClientRequest req = get(backend.addr());
    RoundTripResult r = co_await t.RoundTrip(req, sink);
    // The Sink stage sets a failure on the receiving side apart from one of the backend, and the
    // sink's own error text comes through unchanged.
    EXPECT_EQ(r.stage, RoundTripStage::Sink);
    EXPECT_EQ(r.err.Text(), "client gone");
    EXPECT_EQ(t.IdleConnections(co_await asio::this_coro::executor, backend.addr()), 0u);
  }());
}

// HTTPS upstreams. The transport trusts what OpenSSL's default verify paths
// name: SSL_CERT_FILE points at a CA of the test's own while it runs (each
// transport reads it when it first needs TLS).
class TlsTransport : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the certificate file already exists when its path
  // is published. A Transport must be used after this point to pick it up.
  void SetUp() override { ::setenv("SSL_CERT_FILE", caFile.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Differs from get in the scheme alone, so the plain and the TLS tests exercise the same
  // request.
  static ClientRequest tlsGet(const std::string& addr, std::string target = "/") {
    ClientRequest req = get(addr, std::move(target));
    req.scheme = "https";
    return req;
  }

  // Must be declared before caFile, whose initializer asks it for the certificate; members are
  // built in the order of declaration.
  tlstest::TestCa ca;
  tlstest::TempFile caFile{ca.CertPem()};
};

// The server name extension of TLS carries DNS names and no IP addresses, so the address case
// expects it to be empty while the certificate is still checked against the address.
TEST_F(TlsTransport, ReusesOneVerifiedConnectionAndNamesTheServerOnlyForDnsNames) {
  struct Case {
    std::string host;
    std::string wantSni;
  };
  for (const Case& c : {Case{"127.0.0.1", ""}, Case{"localhost", "localhost"}}) {
    SCOPED_TRACE(c.host);
    // The certificate names both the address and localhost, so both cases verify and differ just
    // in the server name sent.
    tlstest::TlsTestServer backend(ca.Issue("IP:127.0.0.1,DNS:localhost"),
                                   [](const auto& req) { return tlstest::TlsTestServer::Ok("tls " + std::string(req.target())); });
    const std::string addr = c.host + ":" + std::to_string(backend.port());
    Transport t;
    RunTask([&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        Outcome o = co_await roundTrip(t, tlsGet(addr, "/n" + std::to_string(i)));
        EXPECT_TRUE(o.result.ok()) << o.result.err.Text();
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, "tls /n" + std::to_string(i));
      }
      auto ex = co_await asio::this_coro::executor;
      EXPECT_EQ(t.IdleConnections(ex, addr, "https"), 1u);
      // The pool keeps the schemes apart: the same address under "http" has nothing idle.
      EXPECT_EQ(t.IdleConnections(ex, addr, "http"), 0u);
    }());
    EXPECT_EQ(backend.accepted(), 1) << "every request should have used the same connection";
    std::vector<tlstest::TlsSeen> seen = backend.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].target, "/n2");
    // The request set no host, so the Host header is the address with its port, whatever the
    // server name was.
    EXPECT_EQ(seen[2].host, addr);
    EXPECT_EQ(seen[2].sni, c.wantSni);
  }
}

TEST_F(TlsTransport, KeepsTlsAndPlainConnectionsToOneAddressApart) {
  // One port speaks both: a plain request on a TLS connection (or the other
  // way round) would break the exchange.
  tlstest::TlsTestServer backend(ca.Issue("IP:127.0.0.1"), [](const auto&) { return tlstest::TlsTestServer::Ok("ok"); },
                                 {.alsoPlain = true});
  Transport t;
  RunTask([&]() -> Task<void> {
    // Alternating the schemes offers each request an idle connection of the wrong kind, and from
    // the third on one of the right kind too.
    for (bool tls : {true, false, true, false}) {
      ClientRequest req = tls ? tlsGet(backend.addr()) : get(backend.addr());
      Outcome o = co_await roundTrip(t, std::move(req));
      EXPECT_TRUE(o.result.ok()) << (tls ? "https: " : "http: ") << o.result.err.Text();
      EXPECT_EQ(o.status, 200);
    }
  }());
  std::vector<tlstest::TlsSeen> seen = backend.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].tls && seen[2].tls);
  EXPECT_FALSE(seen[1].tls || seen[3].tls);
  // Four requests over two connections: one for each scheme, each used twice.
  EXPECT_EQ(backend.accepted(), 2);
}

// Every case differs in one thing that makes verification fail. The request must not leave the
// client then, and no connection may be kept.
TEST_F(TlsTransport, RefusesAnUpstreamWhoseCertificateDoesNotVerify) {
  // A CA that is not in SSL_CERT_FILE, so what it issues has no trusted root.
  tlstest::TestCa stranger("another CA");
  struct Case {
    std::string name;
    tlstest::Issued cert;
    std::string host;
    std::string want;  // in the error text
  };
  const Case cases[] = {
      {"name not in the certificate", ca.Issue("DNS:other.example"), "localhost", "hostname mismatch"},
      {"IP address not in the certificate", ca.Issue("DNS:other.example,IP:127.0.0.2"), "127.0.0.1",
       "IP address mismatch"},
      {"an IP entry does not name a host", ca.Issue("IP:127.0.0.1"), "localhost", "hostname mismatch"},
      {"issuer not trusted", stranger.Issue("IP:127.0.0.1"), "127.0.0.1", "unable to get local issuer certificate"},
      {"self-signed", tlstest::TestCa::SelfSigned("IP:127.0.0.1"), "127.0.0.1", "self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::TlsTestServer backend(c.cert, [](const auto&) { return tlstest::TlsTestServer::Ok("secret"); });
    const std::string addr = c.host + ":" + std::to_string(backend.port());
    // A fresh transport for each case, so nothing pooled or loaded for an earlier one plays a
    // part.
    Transport t;
    RunTask([&]() -> Task<void> {
      Outcome o = co_await roundTrip(t, tlsGet(addr));
      EXPECT_EQ(o.result.stage, RoundTripStage::Request);
      // The whole text is compared: it must name the address and give the reason for the refusal,
      // not just say that the handshake failed.
      EXPECT_EQ(o.result.err.Text(), "tls handshake with " + addr + ": certificate verify failed: " + c.want);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(t.IdleConnections(co_await asio::this_coro::executor, addr, "https"), 0u);
    }());
    // The backend saw no request, so nothing was sent before the certificate had been checked.
    EXPECT_TRUE(backend.seen().empty());
  }
}

TEST_F(TlsTransport, StreamsABodyBothWaysAndReplacesAConnectionClosedWhileIdle) {
  // Echoes the body and then closes, so each answer leaves a dead connection behind.
  tlstest::TlsTestServer backend(ca.Issue("IP:127.0.0.1"),
                                 [](const auto& req) { return tlstest::TlsTestServer::Ok(req.body()); },
                                 {.closeAfterAnswer = true});
  Transport t;
  RunTask([&]() -> Task<void> {
    // Large enough that sending and receiving overlap on the one TLS stream.
    const std::string payload = [] {
      std::string p(3 << 20, 'x');
      // Every 997th byte gets a letter that depends on its position, such as 'j' at 997 (997 % 26
      // is 9). As 64 KiB is not a multiple of 997, a lost or swapped piece moves the marks and the
      // comparison fails.
      for (std::size_t i = 0; i < p.size(); i += 997) p[i] = static_cast<char>('a' + i % 26);
      return p;
    }();
    // First with an unknown length (-1), then with the exact one, so both framings are covered. In
    // the first round the wait below is met at once, with 0 closed and 0 accepted.
    for (std::int64_t length : {std::int64_t(-1), static_cast<std::int64_t>(payload.size())}) {
      // The first answer's connection was closed by the backend while idle: a
      // POST with a body cannot be sent twice, so that must be noticed before use.
      EXPECT_TRUE(co_await WaitFor([&] { return backend.closed() == backend.accepted(); }));
      ClientRequest req = tlsGet(backend.addr(), "/echo");
      req.method = "POST";
      StringBody body(payload, 64 * 1024);
      req.contentLength = length;
      req.body = &body;
      Outcome o = co_await roundTrip(t, std::move(req));
      EXPECT_TRUE(o.result.ok()) << o.result.err.Text();
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body.size(), payload.size());
      // Compared inside EXPECT_TRUE so that a failure does not print megabytes of payload.
      EXPECT_TRUE(o.body == payload);
    }
  }());
  EXPECT_EQ(backend.accepted(), 2);
}

// The second request must open a new connection: a look at the socket alone would find it open and
// choose it.
TEST_F(TlsTransport, DropsAConnectionWhoseSessionEndedWithTheAnswer) {
  // The close alert comes with the answer and is read with it, while the TCP
  // connection stays open: only the TLS layer knows the session is over.
  tlstest::TlsTestServer backend(ca.Issue("IP:127.0.0.1"), [](const auto&) { return tlstest::TlsTestServer::Ok("ok"); },
                                 {.tlsCloseWithAnswer = true});
  Transport t;
  RunTask([&]() -> Task<void> {
    // Round one opens a connection whose session ends with the answer; round two finds it ended
    // and has to leave it.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await WaitFor([&] { return backend.closed() == backend.accepted(); }));
      // A body that cannot be sent twice: the connection must not be taken.
      ClientRequest req = tlsGet(backend.addr());
      req.method = "POST";
      StringBody body("data");
      req.contentLength = 4;
      req.body = &body;
      Outcome o = co_await roundTrip(t, std::move(req));
      EXPECT_TRUE(o.result.ok()) << o.result.err.Text();
      EXPECT_EQ(o.status, 200);
    }
  }());
  EXPECT_EQ(backend.accepted(), 2);
}

// The backend agrees to the switch, yet the caller gets an error at the Request stage and the
// sink's Upgrade is not called, as it is made for a plain TCP socket.
TEST_F(TlsTransport, AnswersAProtocolSwitchWithAnErrorBeforeTheAnswer) {
  tlstest::TlsTestServer backend(ca.Issue("IP:127.0.0.1"), [](const auto&) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  });
  Transport t;
  Outcome o = RunTask([&]() -> Task<Outcome> {
    ClientRequest req = tlsGet(backend.addr(), "/ws");
    req.header.set(http::field::connection, "Upgrade");
    req.header.set(http::field::upgrade, "websocket");
    co_return co_await roundTrip(t, std::move(req));
  }());
  EXPECT_EQ(o.result.stage, RoundTripStage::Request);
  EXPECT_NE(o.result.err.Text().find("not supported over TLS"), std::string::npos) << o.result.err.Text();
}

// The default port is read from the error text, so the round trip has to fail. The test counts on
// no server at port 443 of this machine that holds a certificate from the test's CA.
TEST_F(TlsTransport, HttpsAddressWithoutPortMeans443) {
  Transport t;
  Outcome o = RunTask(roundTrip(t, tlsGet("127.0.0.1")));
  EXPECT_EQ(o.result.stage, RoundTripStage::Request);
  EXPECT_NE(o.result.err.Text().find("127.0.0.1:443"), std::string::npos) << o.result.err.Text();
}

}  // namespace
}  // namespace velmo::net
