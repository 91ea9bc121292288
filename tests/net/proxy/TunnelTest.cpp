// A tunnel (an upgraded exchange) through the forwarding layer: it is its
// backend's use while open and the idle time starts at its end; it ends with
// its session (logout, expiry) and with its backend's retirement; and a
// detached tunnel carried on elsewhere loses nothing.
#include "net/proxy/Tunnel.h"

#include <gtest/gtest.h>

#include <future>

#include "net/ProxyTestKit.h"
#include "net/proxy/Backend.h"
#include "net/proxy/Proxy.h"
#include "support/FakeClock.h"

namespace velmo::net {
namespace {

using namespace net::proxytest;
using namespace std::chrono_literals;

// A backend that switches to "echo" and echoes until the client side ends.
RawBackend echoBackend() {
  return RawBackend([](int fd) {
    RawBackend::ReadHeader(fd);
    RawBackend::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      RawBackend::SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  });
}

constexpr const char* kSwitch = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n";

// A front server that forwards to one Backend, each request tagged with the
// session its "X-Session" field names (expiring at `expires`, when set).
struct Front {
  Front(std::shared_ptr<Backend> b, WallTime expires = {})
      : backend(std::move(b)),
        server(HandlerFunc([this, expires](ResponseWriter& w, Request& r) -> Task<void> {
          SessionTag tag{std::string(r.header["X-Session"]), expires};
          r.session = &tag;
          co_await Forward(w, r, "", 64 << 20, *backend);
        })) {}
  std::shared_ptr<Backend> backend;
  TestServer server;
};

// Opens a tunnel for session id and checks that it echoes.
std::unique_ptr<RawConn> open(Front& f, const std::string& id) {
  auto c = std::make_unique<RawConn>(f.server.addr());
  c->Send(std::string(kSwitch) + "X-Session: " + id + "\r\n\r\n");
  std::string got = c->ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  c->Send("hi " + id);
  EXPECT_EQ(c->ReadUntil("hi " + id), "hi " + id);
  return c;
}

TEST(Tunnel, IsUseWhileOpenAndTheIdleTimeStartsAtItsEnd) {
  FakeClock clock;
  RawBackend origin = echoBackend();
  Front f(Backend::New("http", origin.addr(), "", "", std::make_shared<Transport>(), clock));
  EXPECT_FALSE(f.backend->use().LastEnd());
  auto c = open(f, "s1");
  EXPECT_EQ(f.backend->use().Open(), 1);
  EXPECT_EQ(f.backend->exchanges().Count(), 1u);
  clock.Advance(1h);
  c->Send("later");
  EXPECT_EQ(c->ReadUntil("later"), "later");
  const MonoTime closedAt = clock.Now();
  c->Close();
  ASSERT_TRUE(WaitUntil([&] { return f.backend->use().Open() == 0; }));
  EXPECT_EQ(f.backend->exchanges().Count(), 0u);
  ASSERT_TRUE(f.backend->use().LastEnd());
  EXPECT_EQ(*f.backend->use().LastEnd(), closedAt);
}

TEST(Tunnel, EndsWithItsSessionOnlyAndAllWithTheRetiredBackend) {
  RawBackend origin = echoBackend();
  Front f(Backend::New("http", origin.addr(), "", "", std::make_shared<Transport>()));
  auto a = open(f, "a"), a2 = open(f, "a"), b = open(f, "b");
  EXPECT_EQ(f.backend->exchanges().CloseSession("a"), 2u);
  EXPECT_EQ(a->ReadUntilClose(), "");
  EXPECT_EQ(a2->ReadUntilClose(), "");
  b->Send("b lives");
  EXPECT_EQ(b->ReadUntil("b lives"), "b lives");
  EXPECT_EQ(f.backend->exchanges().CloseSession(""), 0u) << "no session is no session's";

  f.backend->Retire();
  EXPECT_EQ(b->ReadUntilClose(), "");
  // One opened on a retired backend is closed at once.
  auto late = std::make_unique<RawConn>(f.server.addr());
  late->Send(std::string(kSwitch) + "X-Session: c\r\n\r\nping?");
  EXPECT_EQ(late->ReadUntilClose().find("ping?"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return f.backend->use().Open() == 0; }));
}

TEST(Tunnel, EndsAtItsSessionsExpiry) {
  FakeClock clock;
  RawBackend origin = echoBackend();
  Front f(Backend::New("http", origin.addr(), "", "", std::make_shared<Transport>(), clock),
          clock.WallNow() + 300ms);
  auto c = open(f, "soon");
  EXPECT_EQ(c->ReadUntilClose(), "");  // within the read limit of 10 s
  // Already expired when it opens: it ends at once.
  Front past(Backend::New("http", origin.addr(), "", "", std::make_shared<Transport>(), clock),
             clock.WallNow() - 1s);
  RawConn d(past.server.addr());
  d.Send(std::string(kSwitch) + "X-Session: gone\r\n\r\n");
  (void)d.ReadUntil("\r\n\r\n");
  d.TrySend("anyone?");
  EXPECT_EQ(d.ReadUntilClose().find("anyone?"), std::string::npos);
}

// The backend's last bytes and its end arrive together: the client gets both,
// the bytes and then the end (no read may wait for an event that the end
// already spent).
TEST(Tunnel, ABackendsLastBytesAndItsEndBothReachTheClient) {
  RawBackend origin([](int fd) {
    RawBackend::ReadHeader(fd);
    RawBackend::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    char buf[64];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    RawBackend::SendAll(fd, "bye");
    ::shutdown(fd, SHUT_WR);
  });
  Front f(Backend::New("http", origin.addr(), "", "", std::make_shared<Transport>()));
  for (int i = 0; i < 20; ++i) {
    RawConn c(f.server.addr());
    c.Send(std::string(kSwitch) + "\r\n");
    (void)c.ReadUntil("\r\n\r\n");
    c.Send("x");
    EXPECT_EQ(c.ReadUntilClose(), "bye") << i;
    ASSERT_FALSE(c.readFailed()) << "the end never came: " << i;
  }
}

// Detached from the server that relayed it and carried on by another context:
// what was sent before, during and after the move arrives whole and in order.
TEST(Tunnel, ADetachedTunnelCarriedOnLosesNothing) {
  RawBackend origin = echoBackend();
  Front f(Backend::New("http", origin.addr(), "", "", std::make_shared<Transport>()));
  auto c = open(f, "moving");
  auto tunnels = f.backend->exchanges().Snapshot();
  ASSERT_EQ(tunnels.size(), 1u);
  Tunnel* t = tunnels[0]->AsTunnel();
  ASSERT_NE(t, nullptr);
  std::promise<DetachedTunnel> taken;
  ASSERT_TRUE(t->Detach([&](DetachedTunnel d) { taken.set_value(std::move(d)); }));
  EXPECT_FALSE(t->Detach([](DetachedTunnel) {})) << "a tunnel is detached once";
  DetachedTunnel d = taken.get_future().get();
  ASSERT_TRUE(d.client);
  ASSERT_TRUE(d.upstream);
  EXPECT_EQ(d.session.id, "moving");
  tunnels.clear();
  // Sent while nobody relays: it waits in the socket.
  c->Send("one|");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto next = Backend::New("http", origin.addr(), "", "", std::make_shared<Transport>());
  Tunnel::Resume(io.get_executor(), std::move(d), next, SystemClock());
  EXPECT_EQ(c->ReadUntil("one|"), "one|");
  ASSERT_TRUE(WaitUntil([&] { return next->exchanges().Count() == 1; }));
  EXPECT_EQ(next->use().Open(), 1);
  std::string big(300000, 'z');
  c->Send(big + "|two");
  EXPECT_EQ(c->ReadUntil("|two"), big + "|two");
  c->Close();
  ASSERT_TRUE(WaitUntil([&] { return next->use().Open() == 0; }));
  work.reset();
  runner.join();
  // The server that gave it up closed its copy without ending the connection.
  EXPECT_EQ(f.backend->exchanges().Count(), 0u);
}

}  // namespace
}  // namespace velmo::net
