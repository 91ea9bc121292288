// The stand-in backend that the other tests, the demo and the benchmarks run.
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "base/Crypto.h"
#include "net/client/HttpClient.h"
#include "zbserver/Proc.h"

namespace velmo::zbserver {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// All tests of the suite share one Proc and one temporary directory, while st_ belongs to the
// single test and is filled by SetUp. The tests take address, token, pid and data directory from
// st_, so they depend on Start having reported a running backend.
class ZbStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    ProcConfig c;
    c.ZbBin = ZB_BIN_PATH;
    c.Addr = testing::freeAddr();
    c.DataDir = dir_->file("data");
    std::filesystem::create_directories(c.DataDir);
    proc_ = NewProc(c);
  }
  // The order matters: the backend is stopped and its Proc released before the directory holding
  // its data is deleted.
  static void TearDownTestSuite() {
    (void)proc_->Stop();
    proc_.reset();
    dir_.reset();
  }
  void SetUp() override {
    // Called before each test on the shared Proc, so later tests call it on one that has been
    // started before.
    st_ = proc_->Start();
    ASSERT_TRUE(st_.Running) << st_.LastError;
  }

  // Sends one request to the backend and returns the response with its whole body. A request that
  // gets no response is recorded as a test failure and yields a default Response, so the caller
  // goes on to its own checks.
  net::HttpClient::Response get(const std::string& target, const std::string& auth = "", const std::string& method = "GET",
                                const std::string& body = "") {
    net::HttpClient::Request req;
    req.method = method;
    req.url = "http://" + st_.Addr + target;
    if (!auth.empty()) req.header.set(net::http::field::authorization, auth);
    // Field names compare without regard to case, and insert adds a field where set would replace
    // it. Both values therefore travel under one name, which EchoesTheRequest relies on.
    req.header.insert("X-A", "1");
    req.header.insert("x-a", "2");
    req.body = body;
    req.timeout = 10s;
    auto r = net::HttpClient().Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::HttpClient::Response{};
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::shared_ptr<Proc> proc_;
  Status st_;
};

// A missing token and a wrong one are both refused with 401; only the token from the current
// Status is accepted.
TEST_F(ZbStandIn, HealthWantsTheBearerToken) {
  EXPECT_EQ(get("/v1/health").status, 401);
  EXPECT_EQ(get("/v1/health", "Bearer nope").status, 401);
  auto ok = get("/v1/health", "Bearer " + st_.Token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
}

TEST_F(ZbStandIn, EchoesTheRequest) {
  auto r = get("/some/path?x=1&y=%20", "", "POST", "hello");
  ASSERT_EQ(r.status, 200);
  json::object o = json::parse(r.body).as_object();
  auto str = [&](const char* key) { return std::string(o[key].as_string()); };
  EXPECT_EQ(str("method"), "POST");
  EXPECT_EQ(str("path"), "/some/path");
  // The query comes back undecoded: "%20" stays as sent, and the "?" belongs to neither path nor
  // query.
  EXPECT_EQ(str("rawQuery"), "x=1&y=%20");
  EXPECT_EQ(o["bodySize"].to_number<int>(), 5);
  EXPECT_EQ(str("bodySha256"), Sha256Hex("hello"));
  EXPECT_EQ(o["pid"].to_number<std::int64_t>(), st_.PID);
  EXPECT_EQ(str("dataDir"), st_.DataDir);
  // The two fields sent as "X-A" and "x-a" come back as one entry, with their values in the order
  // sent.
  EXPECT_EQ(json::serialize(o["headers"].at("X-A")), R"(["1","2"])");
}

// The echo never hands the bearer token back; it only tells whether it came.
TEST_F(ZbStandIn, EchoTellsTheAuthorizationWithoutShowingIt) {
  struct Case {
    std::string auth;
    const char* says;
  };
  ASSERT_FALSE(st_.Token.empty());
  const Case cases[] = {{"Bearer " + st_.Token, "token"}, {"Bearer nope", "other"}, {"", "none"}};
  for (const Case& c : cases) {
    auto r = get("/x", c.auth);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(st_.Token), std::string::npos) << c.says;
    json::object o = json::parse(r.body).as_object();
    EXPECT_FALSE(o["headers"].as_object().contains("Authorization")) << c.says;
    EXPECT_EQ(o["authorization"].as_string(), c.says);
    EXPECT_EQ(o["authorizationSha256"].as_string(), c.auth.empty() ? "" : Sha256Hex(c.auth)) << c.says;
  }
}

TEST_F(ZbStandIn, StreamsEventsAndChunks) {
  auto sse = get("/v1/sse?n=3&interval_ms=10");
  EXPECT_EQ(sse.header[net::http::field::content_type], "text/event-stream");
  // n=3 yields ids 1 to 3, after which the stream ends; without that end the request would run
  // into its 10s timeout.
  EXPECT_EQ(sse.body, "id: 1\ndata: {\"seq\":1}\n\nid: 2\ndata: {\"seq\":2}\n\nid: 3\ndata: {\"seq\":3}\n\n");
  auto chunks = get("/v1/stream?chunks=3&size=4&interval_ms=5");
  EXPECT_EQ(chunks.header[net::http::field::transfer_encoding], "chunked");
  // Three chunks of four bytes, each filled with the next letter, so a lost or reordered chunk
  // would show.
  EXPECT_EQ(chunks.body, "aaaabbbbcccc");
}

TEST_F(ZbStandIn, EchoesWebSocketMessages) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  auto colon = st_.Addr.rfind(':');
  beast::error_code ec;
  ws.next_layer().connect({asio::ip::make_address(st_.Addr.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(st_.Addr.substr(colon + 1)))},
                          ec);
  ASSERT_FALSE(ec) << ec.message();
  ws.handshake(st_.Addr, "/v1/ws", ec);
  ASSERT_FALSE(ec) << ec.message();
  // One short message and one of 100000 bytes; read returns once the message is complete, however
  // many frames carried it.
  for (const std::string& msg : {std::string("ping"), std::string(100000, 'x')}) {
    ws.write(asio::buffer(msg), ec);
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buf;
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
  }
  // The result of the closing handshake is not checked; the echoes above decide the test.
  ws.close(beast::websocket::close_code::normal, ec);
}

}  // namespace
}  // namespace velmo::zbserver
