// The asynchronous sender: requests go out as given, answers end a transfer
// without their body being read, redirects and proxies follow the platform's
// rules, and many hanging receivers cost neither threads nor each other's time.
#include "net/client/CurlMultiSender.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "net/HookReceiver.h"

namespace velmo::net {
namespace {

using namespace std::chrono_literals;
using velmo::testing::HookReceiver;
using velmo::testing::HookRequest;
using Stage = CurlMultiSender::Outcome::Stage;
using SteadyTime = std::chrono::steady_clock::time_point;

// Outcomes as they arrive, each with the time it arrived.
class Outcomes {
 public:
  struct Got {
    std::string tag;
    CurlMultiSender::Outcome outcome;
    SteadyTime at;
  };

  CurlMultiSender::Done For(std::string tag) {
    return [this, tag](const CurlMultiSender::Outcome& o) {
      std::lock_guard lock(mu_);
      got_.push_back({tag, o, std::chrono::steady_clock::now()});
      cv_.notify_all();
    };
  }
  // Waits until n outcomes have arrived; false after `limit`.
  bool Wait(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<Got> All() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

CurlMultiSender::Request post(const std::string& url, const std::string& body = "{}") {
  CurlMultiSender::Request r;
  r.url = url;
  r.body = body;
  r.header = {{"Content-Type", "application/json"}, {"X-Extra", "a b"}};
  return r;
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Sets (or, with nullopt, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CurlMultiSender, SendsTheRequestAsGivenAndReportsAnyStatusAsAnswered) {
  for (int status : {200, 204, 404, 500}) {
    HookReceiver rx([status](const HookRequest&) { return HookReceiver::Status(status); });
    Outcomes out;
    CurlMultiSender s(5s);
    const std::string body = R"({"a":"x\u003cy"})";
    s.Send(post(rx.url("/in/hook?k=v&x=%2F"), body), out.For("one"));
    ASSERT_TRUE(out.Wait(1));
    auto got = out.All().at(0).outcome;
    EXPECT_EQ(got.stage, Stage::kAnswered) << got.err.Text();
    EXPECT_EQ(got.status, status);

    ASSERT_EQ(rx.Requests().size(), 1u);
    HookRequest r = rx.Requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/in/hook?k=v&x=%2F");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header["content-length"], std::to_string(body.size()));
    EXPECT_EQ(r.header["content-type"], "application/json");
    EXPECT_EQ(r.header["x-extra"], "a b");
    EXPECT_EQ(r.header.count("expect"), 0u);
    EXPECT_EQ(std::count(r.headerNames.begin(), r.headerNames.end(), "content-type"), 1);
  }
}

TEST(CurlMultiSender, AnAnswerEndsTheTransferWithoutItsBody) {
  // The answer's header promises a body that never comes: waiting for it
  // would end in a time-out.
  HookReceiver rx([](const HookRequest&) {
    return HookReceiver::Answer{"HTTP/1.1 202 Accepted\r\nContent-Length: 100000\r\n\r\n", true};
  });
  Outcomes out;
  CurlMultiSender s(60s);
  s.Send(post(rx.url()), out.For("x"));
  ASSERT_TRUE(out.Wait(1));
  auto got = out.All()[0].outcome;
  EXPECT_EQ(got.stage, Stage::kAnswered) << got.err.Text();
  EXPECT_EQ(got.status, 202);
  // The connection is let go at once, not held until the limit.
  EXPECT_TRUE(rx.WaitClosedByPeer(1, 20));
}

TEST(CurlMultiSender, FollowsRedirectsUpToTen) {
  HookReceiver rx([](const HookRequest& r) {
    if (r.target == "/307") return HookReceiver::Status(307, "Location: /final\r\n");
    if (r.target == "/302") return HookReceiver::Status(302, "Location: /final\r\n");
    if (r.target == "/loop") return HookReceiver::Status(302, "Location: /loop\r\n");
    return HookReceiver::Status(201);
  });
  struct Case {
    std::string path;
    Stage stage;
    int status;
    std::string methods;  // of the requests the receiver saw, in order
  };
  const Case cases[] = {
      {"/307", Stage::kAnswered, 201, "POST POST"},  // the body goes along
      {"/302", Stage::kAnswered, 201, "POST GET"},
      {"/loop", Stage::kTransfer, 0, "POST GET GET GET GET GET GET GET GET GET GET"},  // ten redirects, no more
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    Outcomes out;
    CurlMultiSender s(5s);
    s.Send(post(rx.url(c.path), "payload"), out.For(c.path));
    ASSERT_TRUE(out.Wait(1));
    auto got = out.All()[0].outcome;
    EXPECT_EQ(got.stage, c.stage) << c.path << ": " << got.err.Text();
    EXPECT_EQ(got.status, c.status) << c.path;
    auto reqs = rx.Requests();
    std::string methods;
    for (std::size_t i = seen; i < reqs.size(); ++i) methods += (methods.empty() ? "" : " ") + reqs[i].method;
    EXPECT_EQ(methods, c.methods) << c.path;
    if (c.path == "/307") {
      EXPECT_EQ(reqs.back().body, "payload");
    }
    seen = reqs.size();
  }
}

TEST(CurlMultiSender, TellsARequestThatCannotBeBuiltFromAFailedTransfer) {
  // A port with nothing listening on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/hook";

  struct Case {
    std::string url;
    Stage stage;
  };
  const Case cases[] = {
      {"not a url", Stage::kBuild},
      {"127.0.0.1/hook", Stage::kBuild},  // no scheme
      {"http://[::1/hook", Stage::kBuild},
      {"http://exa mple.com/hook", Stage::kBuild},
      {closed, Stage::kTransfer},
      {"ftp://127.0.0.1/hook", Stage::kTransfer},
  };
  Outcomes out;
  CurlMultiSender s(5s);
  for (const Case& c : cases) s.Send(post(c.url), out.For(c.url));
  ASSERT_TRUE(out.Wait(std::size(cases)));
  ::close(fd);
  for (const auto& got : out.All()) {
    const Case* c = nullptr;
    for (const Case& k : cases)
      if (k.url == got.tag) c = &k;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(got.outcome.stage, c->stage) << c->url << ": " << got.outcome.err.Text();
    EXPECT_FALSE(got.outcome.err.Text().empty()) << c->url;
  }
}

TEST(CurlMultiSender, UsesTheProxyOfTheEnvironment) {
  HookReceiver proxy;
  ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  Outcomes out;
  CurlMultiSender s(5s);
  s.Send(post("http://receiver.invalid/hook"), out.For("x"));
  ASSERT_TRUE(out.Wait(1));
  EXPECT_EQ(out.All()[0].outcome.stage, Stage::kAnswered) << out.All()[0].outcome.err.Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://receiver.invalid/hook");
}

// Hundreds of receivers that never answer: the transfers run side by side on
// the sender's one thread, each ends at its own limit, and a receiver that
// does answer is not held up behind them.
TEST(CurlMultiSender, HangingReceiversCostNoThreadsAndHoldUpNoOne) {
  constexpr std::size_t kHanging = 300;
  constexpr auto kLimit = 1500ms;
  HookReceiver rx([](const HookRequest& r) { return r.target == "/ok" ? HookReceiver::Status(200) : HookReceiver::Hang(); });
  Outcomes out;
  CurlMultiSender s(kLimit);
  const std::size_t before = threadCount();

  std::vector<SteadyTime> sentAt;
  for (std::size_t i = 0; i < kHanging; ++i) {
    sentAt.push_back(std::chrono::steady_clock::now());
    s.Send(post(rx.url("/hang/" + std::to_string(i))), out.For(std::to_string(i)));
  }
  s.Send(post(rx.url("/ok")), out.For("ok"));
  ASSERT_TRUE(rx.WaitRequests(kHanging + 1, 20));
  EXPECT_EQ(threadCount(), before);

  ASSERT_TRUE(out.Wait(kHanging + 1, 60s));
  auto all = out.All();
  EXPECT_EQ(all.front().tag, "ok");  // before any hanging one ran out
  EXPECT_EQ(all.front().outcome.stage, Stage::kAnswered);
  SteadyTime lastEnd = all.back().at;
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto& got = all[i];
    std::size_t n = std::stoul(got.tag);
    EXPECT_EQ(got.outcome.stage, Stage::kTransfer) << got.tag;
    EXPECT_NE(got.outcome.err.Text().find("timed out"), std::string::npos) << got.outcome.err.Text();
    EXPECT_GE(got.at - sentAt[n], kLimit - 50ms) << got.tag;  // no transfer ends early
  }
  // One after the other they would take kHanging limits; side by side about one.
  EXPECT_LT(lastEnd - sentAt.front(), 10 * kLimit);
  EXPECT_EQ(threadCount(), before);
}

TEST(CurlMultiSender, DestructionAbandonsTransfersInFlightAndQueued) {
  HookReceiver rx([](const HookRequest&) { return HookReceiver::Hang(); });
  Outcomes out;
  {
    CurlMultiSender s(60s);
    for (int i = 0; i < 20; ++i) s.Send(post(rx.url()), out.For("x"));
    ASSERT_TRUE(rx.WaitRequests(20, 20));
    for (int i = 0; i < 20; ++i) s.Send(post(rx.url()), out.For("queued"));
  }
  { CurlMultiSender idle(60s); }
  EXPECT_TRUE(out.All().empty());
}

}  // namespace
}  // namespace velmo::net
