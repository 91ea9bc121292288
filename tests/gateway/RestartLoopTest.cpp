// A user whose backend is restarted over and over: what the gateway keeps per
// backend (its Backend, its pooled connections, memory) must go with it, and a
// new backend on the same port never gets a connection of an old one.
#include <malloc.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "gateway/Gateway.h"
#include "identity/SingleResolver.h"
#include "support/PortBlock.h"
#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"
#include "zbserver/Manager.h"
#include "net/proxy/Proxy.h"
#include "base/Sanitizers.h"

namespace velmo::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(VELMO_ASAN)
constexpr bool kHeapFigures = false;  // the sanitizer's allocator keeps its own books
#else
constexpr bool kHeapFigures = true;
#endif

std::size_t heapInUse() { return mallinfo2().uordblks; }

class RestartLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-test-restart-XXXXXX";
    dir = ::mkdtemp(tmpl);
    zbserver::ManagerConfig cfg;
    cfg.ZbBin = ZB_BIN_PATH;
    cfg.DataRoot = dir.string();
    cfg.PortMin = ports.port(0);
    cfg.PortMax = ports.port(3);
    mgr = zbserver::NewManager(cfg);
    Options o;
    o.Resolver = identity::NewSingle({"local", "x"});
    o.Manager = mgr;
    gw = Gateway::New(o);
    handler = gw->Handler();
  }
  void TearDown() override {
    gw->Shutdown();
    fs::remove_all(dir);
  }

  // Restarts the backend `rounds` times, each followed by a request through the
  // gateway; `restart` ends the backend one way or another.
  void loop(int rounds, const std::function<void()>& restart) {
    net::RunTask([&]() -> net::Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      std::size_t heapAfterWarmUp = 0;
      std::shared_ptr<const net::Backend> previous;
      for (int i = 0; i < rounds; ++i) {
        net::ResponseRecorder rec;
        net::TestRequest req("GET", "/velmo-api/v1/echo");
        co_await handler->Serve(rec, req);
        EXPECT_EQ(rec.status(), 200) << "round " << i << ": " << rec.body();
        std::shared_ptr<const net::Backend> current = mgr->TryUserBackend("local");
        EXPECT_NE(current, nullptr) << "round " << i;
        if (current == nullptr) co_return;
        EXPECT_EQ(net::proxyTransport()->IdleConnections(ex, current->endpoint()), 1u) << "round " << i;
        if (previous) {
          // The old backend on the same port: retired, nothing pooled for it.
          EXPECT_NE(previous, current) << "round " << i;
          EXPECT_TRUE(previous->retired()) << "round " << i;
          EXPECT_EQ(net::proxyTransport()->IdleConnections(ex, previous->endpoint()), 0u) << "round " << i;
          std::weak_ptr<const net::Backend> gone = previous;
          previous.reset();
          EXPECT_TRUE(gone.expired()) << "round " << i << ": nothing keeps a dead backend's Backend";
        }
        previous = std::move(current);
        if (i == 5) heapAfterWarmUp = heapInUse();
        restart();
      }
      if (kHeapFigures) {
        // A leak of a Backend, a connection or a process record per round would
        // show as kilobytes here; the slack covers allocator noise.
        EXPECT_LT(heapInUse(), heapAfterWarmUp + 64 * 1024);
      }
    }());
  }

  fs::path dir;
  testing::PortBlock ports{4};
  std::shared_ptr<zbserver::Manager> mgr;
  std::shared_ptr<Gateway> gw;
  net::HandlerPtr handler;
};

TEST_F(RestartLoop, StopAndRequestKeepsNothingOfOldBackends) {
  loop(30, [&] {
    std::shared_ptr<const net::Backend> b = mgr->TryUserBackend("local");
    mgr->Stop("local");
    // Retired by the stop itself, not by the next request.
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->retired());
  });
}

// The backend dies behind the gateway's back; the next request starts a new
// one on the same port with a new token.
TEST_F(RestartLoop, BackendKilledFromOutsideKeepsNothingOfOldBackends) {
  loop(20, [&] {
    int pid = mgr->Statuses().at("local").PID;
    ::kill(pid, SIGKILL);
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(5ms);
  });
}

}  // namespace
}  // namespace velmo::gateway
