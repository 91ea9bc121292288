// API forwarding through the real binary to the stand-in backend: the request
// rewrite, body buffering limits, CORS, streaming, WebSocket upgrades and failures.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "GatewayProcess.h"
#include "ZbProcess.h"
#include "base/Crypto.h"

namespace velmo::testing {
namespace {

namespace json = boost::json;

// A wrong status is recorded as a failure but does not end the test, since ASSERT cannot be used
// in a function that returns a value. A body that is no JSON object gives an empty object, so a
// caller's later as_string() on a member throws and fails the test there.
json::object echo(const Response& res) {
  EXPECT_EQ(res.status, 200) << res.body;
  boost::system::error_code ec;
  json::value v = json::parse(res.body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// The echoed headers map a name to an array of values, and the first one is taken. The lookup is
// case-sensitive. An absent header and an empty one both give "", so a comparison with "" does not
// tell them apart.
std::string firstHeader(const json::object& echoed, const std::string& name) {
  auto* hs = echoed.at("headers").as_object().if_contains(name);
  if (!hs || hs->as_array().empty()) return "";
  return std::string(hs->as_array()[0].as_string());
}

// The caller owns the returned descriptor and has to close it; -1 means the connection was refused
// or failed.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take just a part of the data, so the view moves on by what was taken.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends a chunked POST of `size` bytes and returns the raw answer.
// extraFields: more header lines, each ending in CRLF.
std::string chunkedPost(int port, std::size_t size, const std::string& extraFields = "") {
  int fd = connectTo(port);
  // "Connection: close" has the gateway end the connection after its answer, which ends the read
  // loop below. On a kept connection that loop would sit out its 10 s of silence.
  std::string head = "POST /velmo-api/upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" +
                     extraFields + "\r\n";
  EXPECT_TRUE(sendAll(fd, head));
  const std::string piece(1 << 20, 'x');
  std::size_t left = size;
  bool ok = true;
  // A failed send stops the upload without failing the test: the gateway may refuse the body and
  // close before it has read all of it, and the answer is still to be read. For 64 MiB + 1 byte
  // the loop sends 64 full pieces and a last one of 1 byte.
  while (left > 0 && ok) {
    std::size_t n = std::min(left, piece.size());
    char len[32];
    // Chunk sizes are hexadecimal: a full piece of 1 MiB is announced as "100000".
    std::snprintf(len, sizeof len, "%zx\r\n", n);
    ok = sendAll(fd, len) && sendAll(fd, std::string_view(piece).substr(0, n)) && sendAll(fd, "\r\n");
    left -= n;
  }
  // The chunk of length zero ends the body; after a failed send there is no point in it.
  if (ok) sendAll(fd, "0\r\n\r\n");
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that starts the same. stol() skips the
    // blanks before the number and stops at the unit after it, so "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Descriptors of a process open on a file in dir (unlinked ones included).
std::size_t openFilesIn(int pid, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // The links under /proc show resolved paths, so dir is resolved too. The slash at the end keeps
  // /tmp/a from matching files in /tmp/ab.
  const std::string prefix = fs::canonical(dir).string() + "/";
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code lec;
    // The link of an unlinked file still starts with its old path, with " (deleted)" after it, so
    // the prefix finds it. A descriptor closed since the directory was listed gives an error and
    // an empty path, which is not counted.
    if (fs::read_symlink(it->path(), lec).string().starts_with(prefix)) n++;
  }
  return n;
}

// Polls for a state the gateway reaches in its own time, such as closing a file after it has
// answered. The predicate runs before the deadline is looked at, so it is tried at least once
// whatever the bound.
template <class P>
bool eventually(P pred, std::chrono::seconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Bytes that differ from position to position.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // A xorshift generator with a fixed seed, so each run sends the same bytes. The seed must not be
  // zero: the shifts and XORs would then yield zeros for ever.
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Sends data as chunks of at most 1 MiB.
bool sendChunks(int fd, std::string_view data) {
  // The closing zero chunk is left to the caller, so a test can stop half-way, look at the
  // gateway, and then go on with the same body in a second call.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, 1 << 20);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    if (!sendAll(fd, len) || !sendAll(fd, piece) || !sendAll(fd, "\r\n")) return false;
    data.remove_prefix(piece.size());
  }
  return true;
}

// Everything until the peer closes (or 10 s of silence).
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Each test gets its own backend, which as a member outlives the gateways the tests hold as
// locals. It logs its requests, and the tests search that log to show that a refused request never
// got there.
class Forwarding : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a backend.
  void SetUp() override { ASSERT_TRUE(zb.Start()) << zb.Log(); }
  std::unique_ptr<GatewayProcess> gateway(std::map<std::string, std::string> env) {
    // A test may name its own target, as RequestRewrite does to give it a path and a query.
    if (!env.count("VELMO_UPSTREAM")) env["VELMO_UPSTREAM"] = zb.url();
    auto gw = std::make_unique<GatewayProcess>(std::move(env));
    // A failed start is recorded and the gateway is still returned, so the requests that follow
    // fail as well.
    EXPECT_TRUE(gw->Start()) << gw->Log();
    return gw;
  }
  ZbProcess zb{{{"ZB_LOG_REQUESTS", "1"}}};
};

TEST_F(Forwarding, RequestRewrite) {
  auto gw = gateway({{"VELMO_UPSTREAM", zb.url() + "/base/path?k=v"}});
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    std::string wantTarget;  // as the backend saw it
  };
  // In "/velmo-api/a?b=c" the prefix goes and the target's query comes first: "/a?k=v&b=c". The
  // target's own path, "/base/path", shows up in none of the results. In the last case the pair
  // with a semicolon and the one with the broken escape "%zz" are dropped, while "%41" arrives as
  // "A".
  const Case cases[] = {
      {"/velmo-api", {}, "/?k=v"},
      {"/velmo-api/a?b=c", {}, "/a?k=v&b=c"},
      {"/velmo-api/v1/x%2Fy", {}, "/v1/x/y?k=v"},
      {"/velmo-api/sp%20ace", {}, "/sp%20ace?k=v"},
      {"/velmo-api/q?a=1;b=2&%zz=3&c=%41", {}, "/q?k=v&c=A"},
  };
  for (const auto& c : cases) {
    json::object e = echo(Get(gw->port(), c.target, c.headers));
    EXPECT_EQ(e["target"].as_string(), c.wantTarget) << c.target;
  }

  // The client claims another origin for itself in two headers. Neither claim may reach the
  // backend: one is replaced by the address the gateway sees, the other removed.
  json::object e = echo(Get(gw->port(), "/velmo-api/h",
                            {{"X-Forwarded-For", "6.6.6.6"},
                             {"Forwarded", "for=6.6.6.6"},
                             {"Authorization", "Basic abc"},
                             {"Connection", "X-Drop"},
                             {"X-Drop", "1"},
                             {"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(firstHeader(e, "X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(firstHeader(e, "Forwarded"), "");
  EXPECT_EQ(firstHeader(e, "X-Forwarded-Proto"), "http");
  EXPECT_EQ(firstHeader(e, "X-Forwarded-Host"), "127.0.0.1:" + std::to_string(gw->port()));
  EXPECT_EQ(e["authorization"].as_string(), "other");  // no token: kept as sent
  // Equal hashes show that the credentials arrived unchanged, not just that some were there.
  EXPECT_EQ(e["authorizationSha256"].as_string(), Sha256Hex("Basic abc"));
  // Connection names X-Drop, which makes it a header for this one hop, so it must not be passed
  // on.
  EXPECT_EQ(firstHeader(e, "X-Drop"), "");
  EXPECT_EQ(firstHeader(e, "Accept-Encoding"), "gzip");
  EXPECT_EQ(e["host"].as_string(), "127.0.0.1:" + std::to_string(zb.port()));  // the target's, not the client's
}

TEST_F(Forwarding, UndeclaredBodyLengthIsBufferedUpTo64MiB) {
  auto gw = gateway({});
  // 64 MiB is 67108864 bytes, the largest body accepted; the upload further down is one byte
  // longer and is refused. The backend sees a Content-Length although the client sent none, as the
  // gateway knows the length once it has the whole body.
  std::string ok = chunkedPost(gw->port(), 64u << 20);
  ASSERT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 300);
  EXPECT_NE(ok.find("\"bodySize\":67108864"), std::string::npos);
  EXPECT_NE(ok.find("\"Content-Length\":[\"67108864\"]"), std::string::npos) << ok.substr(0, 2000);

  // Marks the end of the log so far. The accepted upload has already put "/upload" into it, so
  // just what comes after this point is searched.
  std::size_t before = zb.Log().size();
  std::string big = chunkedPost(gw->port(), (64u << 20) + 1);
  ASSERT_EQ(big.substr(0, 12), "HTTP/1.1 413") << big.substr(0, 300);
  EXPECT_NE(big.find("\r\n\r\nread request body: http: request body too large\n"), std::string::npos) << big;
  EXPECT_EQ(zb.Log().substr(before).find("/upload"), std::string::npos) << "the backend was contacted";
}

// A large body of undeclared length waits in an unlinked file in TMPDIR, not
// in the gateway's memory, and reaches the backend byte for byte.
TEST_F(Forwarding, LargeUndeclaredBodyWaitsInAnUnlinkedFile) {
  // Declared before the gateway and so destroyed after it: the directory is removed once the
  // process using it is gone.
  TempDir tmp;
  auto gw = gateway({{"TMPDIR", tmp.path.string()}});
  // One request is served before memory is measured, so that what a first request takes up counts
  // in the baseline and not as growth caused by the upload.
  EXPECT_EQ(Get(gw->port(), "/velmo-api/warm").status, 200);
  const long rssBefore = statusKiB(gw->pid(), "VmRSS");
  ASSERT_GT(rssBefore, 0);

  const std::string body = pattern(64u << 20);
  // Stopping after 32 of the 64 MiB leaves the request unfinished for certain while the gateway's
  // descriptors are looked at.
  const std::string_view half = std::string_view(body).substr(0, 32u << 20);
  int fd = connectTo(gw->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(
      fd, "POST /velmo-api/upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(sendChunks(fd, half));
  // Half-way the gateway holds the file open, yet the directory shows no name.
  EXPECT_TRUE(eventually([&] { return openFilesIn(gw->pid(), tmp.path) == 1; })) << "no spill file in TMPDIR";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  ASSERT_TRUE(sendChunks(fd, std::string_view(body).substr(half.size())));
  ASSERT_TRUE(sendAll(fd, "0\r\n\r\n"));
  std::string res = readAll(fd);
  ::close(fd);

  ASSERT_EQ(res.substr(0, 12), "HTTP/1.1 200") << res.substr(0, 300);
  EXPECT_NE(res.find("\"bodySize\":67108864"), std::string::npos);
  // The hash covers order as well as content: with this pattern, lost, repeated or swapped pieces
  // would change it.
  EXPECT_NE(res.find("\"bodySha256\":\"" + Sha256Hex(body) + "\""), std::string::npos) << "bytes differ";
  EXPECT_NE(res.find("\"Content-Length\":[\"67108864\"]"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return openFilesIn(gw->pid(), tmp.path) == 0; })) << "the file stays open";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  // Held in memory, the body alone would add 64 MiB to the peak.
  const long peak = statusKiB(gw->pid(), "VmHWM");
  // VmHWM is the highest resident size the process has had, so reading it after the upload still
  // catches the peak during it. The bound of 32 MiB is half the body.
  EXPECT_LT(peak - rssBefore, 32 * 1024) << "peak " << peak << " KiB, " << rssBefore << " KiB before";
}

// The disk that spilled bodies take is capped; a refused, an aborted and a
// finished upload all leave nothing behind and give their space back.
TEST_F(Forwarding, SpilledBodiesStopAtTheSpillCap) {
  TempDir tmp;
  // A cap of 4 MiB lets the first upload of 3 MiB through. The one of 8 MiB exceeds it, yet is far
  // below the 64 MiB limit on bodies, so its 413 comes from the spill space.
  auto gw = gateway({{"TMPDIR", tmp.path.string()}, {"VELMO_SPILL_MAX", std::to_string(4u << 20)}});
  std::string ok = chunkedPost(gw->port(), 3u << 20);
  ASSERT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 300);

  std::size_t before = zb.Log().size();
  std::string big = chunkedPost(gw->port(), 8u << 20);
  ASSERT_EQ(big.substr(0, 12), "HTTP/1.1 413") << big.substr(0, 300);
  EXPECT_NE(big.find("\r\n\r\nread request body: spill space exhausted\n"), std::string::npos) << big;
  EXPECT_EQ(zb.Log().substr(before).find("/upload"), std::string::npos) << "the backend was contacted";
  EXPECT_TRUE(eventually([&] { return openFilesIn(gw->pid(), tmp.path) == 0; })) << "the refused body's file stays";

  // An upload broken off half-way: its file goes with the connection.
  int fd = connectTo(gw->port());
  ASSERT_GE(fd, 0);
  // Without the closing zero chunk the request stays open and its file in use until the socket is
  // closed below.
  ASSERT_TRUE(sendAll(fd, "POST /velmo-api/upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(sendChunks(fd, pattern(3u << 20)));
  EXPECT_TRUE(eventually([&] { return openFilesIn(gw->pid(), tmp.path) == 1; })) << "no spill file in TMPDIR";
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return openFilesIn(gw->pid(), tmp.path) == 0; })) << "the aborted body's file stays";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));

  // All of the space is free again: the same cap takes a body as large as the first.
  ok = chunkedPost(gw->port(), 3u << 20);
  EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 300);
  // The whole cap has to be free for certain here. Had the 3 MiB of the aborted upload stayed
  // charged, 1 MiB would be left and these last uploads would be refused.
  ok = chunkedPost(gw->port(), 4u << 20);
  EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 300);
}

// Managed backends: the spill space is charged to the request's user, so one
// user's uploads past their share leave the others theirs.
TEST(ForwardingSpill, EachUserHasAShareOfTheSpillSpace) {
  TempDir tmp;
  TempDir data;
  // Two ports, one for the backend of each user in the test.
  const int portMin = FreePortRange(2);
  GatewayProcess gw({{"VELMO_IDENTITY", "header"},
                     {"VELMO_BIN", ZB_BIN_PATH},
                     {"VELMO_DATA", data.path.string()},
                     {"VELMO_PORT_MIN", std::to_string(portMin)},
                     {"VELMO_PORT_MAX", std::to_string(portMin + 1)},
                     {"TMPDIR", tmp.path.string()},
                     {"VELMO_SPILL_MAX", std::to_string(8u << 20)},
                     {"VELMO_SPILL_MAX_PER_USER", std::to_string(2u << 20)}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  // 1 MiB in memory, 3 MiB to spill: past ann's share of 2 MiB.
  std::string big = chunkedPost(gw.port(), 4u << 20, "X-PLX-UID: ann\r\n");
  // The total cap is 8 MiB, so 3 MiB to spill would fit there; it is ann's own share that refuses
  // them.
  ASSERT_EQ(big.substr(0, 12), "HTTP/1.1 413") << big.substr(0, 300);
  EXPECT_NE(big.find("\r\n\r\nread request body: spill space exhausted\n"), std::string::npos) << big;
  // Within the share: forwarded, for ann as for bob.
  for (const char* uid : {"ann", "bob"}) {
    // With 1 MiB in memory, 2 MiB are spilled, exactly the share, which is still allowed. That ann
    // succeeds also shows that her refused upload gave its space back.
    std::string ok = chunkedPost(gw.port(), 3u << 20, std::string("X-PLX-UID: ") + uid + "\r\n");
    EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << uid << ": " << ok.substr(0, 300);
    EXPECT_NE(ok.find("\"bodySize\":3145728"), std::string::npos) << uid;
  }
  EXPECT_TRUE(eventually([&] { return openFilesIn(gw.pid(), tmp.path) == 0; }));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

// A small body stays in memory and never needs the directory, so a TMPDIR that does not exist
// neither stops the gateway from starting nor fails such a request. The error appears when a body
// has to be spilled, and before the backend is contacted.
TEST_F(Forwarding, UnusableTmpdirFailsOnlyLargeUndeclaredBodies) {
  TempDir tmp;
  const std::string missing = (tmp.path / "missing").string();
  auto gw = gateway({{"TMPDIR", missing}});
  std::string small = chunkedPost(gw->port(), 4096);
  EXPECT_EQ(small.substr(0, 12), "HTTP/1.1 200") << small.substr(0, 300);

  std::size_t before = zb.Log().size();
  std::string big = chunkedPost(gw->port(), 4u << 20);
  ASSERT_EQ(big.substr(0, 12), "HTTP/1.1 413") << big.substr(0, 300);
  EXPECT_NE(big.find("\r\n\r\nread request body: create temporary file in " + missing +
                     ": No such file or directory\n"),
            std::string::npos)
      << big;
  EXPECT_EQ(zb.Log().substr(before).find("/upload"), std::string::npos) << "the backend was contacted";
}

// The blocks each run a gateway with other settings, and it ends with its block before the next
// one starts.
TEST_F(Forwarding, CorsPreflightsAndOriginLists) {
  {
    auto gw = gateway({});
    std::size_t before = zb.Log().size();
    // By default the gateway answers the preflight itself, which the backend's log confirms by
    // holding no OPTIONS request.
    Response pre = Get(gw->port(), "/velmo-api/x", {}, "OPTIONS");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
    EXPECT_EQ(pre.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(zb.Log().substr(before).find("OPTIONS"), std::string::npos);
  }
  {
    auto gw = gateway({{"VELMO_CORS", "0"}});
    // With CORS off, OPTIONS is a method like the others: the backend gets it and answers 200.
    json::object e = echo(Get(gw->port(), "/velmo-api/x", {}, "OPTIONS"));
    EXPECT_EQ(e["method"].as_string(), "OPTIONS");
  }
  {
    auto gw = gateway({{"VELMO_CORS_ORIGINS", " https://a.example/ ,, https://b.example "}});
    Response allowed = Get(gw->port(), "/velmo-api/x", {{"Origin", "https://a.example"}});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "https://a.example");
    // The answer depends on who asks, and Vary tells caches not to hand it to another origin.
    EXPECT_EQ(allowed.header("vary"), "Origin");
    Response other = Get(gw->port(), "/velmo-api/x", {{"Origin", "https://c.example"}});
    EXPECT_EQ(other.status, 200);
    // An origin that is not listed is still served; it is the absent header that makes a browser
    // withhold the answer from the page.
    EXPECT_FALSE(other.has("access-control-allow-origin"));
    Response otherPre = Get(gw->port(), "/velmo-api/x", {{"Origin", "https://c.example"}}, "OPTIONS");
    EXPECT_EQ(otherPre.status, 204);
    EXPECT_FALSE(otherPre.has("access-control-allow-origin"));
  }
}

TEST_F(Forwarding, StreamedEventsArriveWhileTheBackendIsStillWriting) {
  auto gw = gateway({{"VELMO_ACCESS_LOG", "1"}});
  int fd = connectTo(gw->port());
  ASSERT_TRUE(sendAll(fd, "GET /velmo-api/v1/sse?n=3&interval_ms=400 HTTP/1.1\r\nHost: t\r\n\r\n"));
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> arrivals;  // one per "data:" seen
  std::string got;
  char buf[4096];
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (arrivals.size() < 3 && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits, so that the 10 s deadline is checked even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t count = 0;
    // All the text so far is counted again after each read, because a "data:" may be split between
    // two reads and would be missed in either alone. Three events 400 ms apart take about 800 ms
    // from first to last, which leaves room above the 500 ms asked for below.
    for (std::size_t at = got.find("data:"); at != std::string::npos; at = got.find("data:", at + 1)) count++;
    while (arrivals.size() < count) arrivals.push_back(Clock::now());
  }
  ::close(fd);
  ASSERT_EQ(arrivals.size(), 3u) << got;
  // The backend pauses 400 ms between events; a buffered relay would deliver them together.
  EXPECT_GT(arrivals[2] - arrivals[0], std::chrono::milliseconds(500));
}

TEST_F(Forwarding, WebSocketEchoThroughTheGateway) {
  namespace asio = net::asio;
  namespace ws = boost::beast::websocket;
  auto gw = gateway({});
  asio::io_context ioc;
  ws::stream<asio::ip::tcp::socket> client(ioc);
  // These calls take no error code and so throw on failure: a refused connection or upgrade fails
  // the test without a check of its own.
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(gw->port())});
  client.handshake("127.0.0.1", "/velmo-api/v1/ws");
  for (const std::string& msg : {std::string("hello"), std::string(100000, 'z')}) {
    client.write(asio::buffer(msg));
    boost::beast::flat_buffer buf;
    // Reads until the message is complete, however many pieces the 100000 bytes arrive in.
    client.read(buf);
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), msg);
  }
  // Sends a close frame and waits for the one in reply, so the closing handshake has to pass
  // through the gateway in both directions too.
  client.close(ws::close_code::normal);
}

TEST(ForwardingFailure, BackendDownGives502WithEmptyBodyAndOneLogLine) {
  // The port was free a moment ago and nothing is started on it, so the gateway's connection to it
  // is refused.
  int port = FreePort();
  GatewayProcess gw({{"VELMO_UPSTREAM", "http://127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(gw.Start()) << gw.Log();
  Response res = Get(gw.port(), "/velmo-api/x");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "");
  // The log line may be written after the answer has gone out, so it is given up to two seconds.
  EXPECT_TRUE(gw.WaitForLog("proxy error", 2)) << gw.Log();
}

}  // namespace
}  // namespace velmo::testing
