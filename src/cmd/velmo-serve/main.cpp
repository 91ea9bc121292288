// velmo-serve: reads its settings from the environment, assembles the gateway
// for the chosen identity mode, serves it and shuts down on SIGINT/SIGTERM;
// SIGUSR2 hands everything over to the program now at its path.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "base/Env.h"
#include "base/Logger.h"
#include "app/ListenerTls.h"
#include "app/SignalTask.h"
#include "app/Startup.h"
#include "app/Successor.h"
#include "app/Systemd.h"
#include "app/Upgrader.h"
#include "gateway/Gateway.h"
#include "net/server/Server.h"

using namespace velmo;

namespace {

// The metrics listener, when VELMO_METRICS_ADDR is set: a server of its own
// with one I/O thread, listening before the main one so that the page is
// there as soon as the gateway says it serves.
std::unique_ptr<net::Server> listenMetrics(const Startup& startup, gateway::Gateway& gw, const Successor* successor) {
  if (startup.metricsAddr.empty()) return nullptr;
  net::ServerConfig cfg;
  cfg.addr = startup.metricsAddr;
  if (successor) cfg.listenFd = successor->MetricsFd();
  cfg.threads = 1;
  auto server = std::make_unique<net::Server>(cfg, gw.MetricsHandler());
  if (Error err = server->Listen()) logger::FatalLine("VELMO_METRICS_ADDR: " + err.Text());
  logger::Printf("velmo-serve: metrics http://{}/metrics", server->LocalAddr());
  return server;
}

// This program's path, read before the file there can be replaced: a live
// upgrade starts whatever is at that path then.
std::string ownPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The socket to serve when this process did not bind it itself: the one the
// gateway before it handed over, or systemd's; -1 for none.
int inheritedListener(const Successor* successor) {
  if (successor) return successor->ListenFd();
  Result<int> fd = SystemdListenFd();
  if (!fd) logger::FatalLine(fd.error().Text());
  if (*fd >= 0) logger::Line("使用 systemd 传入的监听端口");
  return *fd;
}

}  // namespace

// Defined only in a build instrumented for profile-guided optimisation: the
// exit below skips the exit handler that would write the training profile.
extern "C" void __gcov_dump() __attribute__((weak));

int main() {
  // First of all: the process holds the backends' tokens, the admin token and
  // the session secrets. Not dumpable, its /proc entries (mem, environ, fd)
  // belong to root, so other processes of the same user cannot read them or
  // attach to it; no core file either. The backends, started by exec, are not
  // affected. The live upgrade hands its sockets over a socket of its own.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before anything else: a signal during start-up leads to the orderly shutdown
  // too, as soon as there is a gateway and a server to shut down.
  SignalTask signalTask(ListenerTls::Requested());
  const std::string self = ownPath();
  std::unique_ptr<Successor> successor = Successor::FromEnvironment();

  Startup startup = ReadStartup();
  std::shared_ptr<zbserver::Manager> manager = startup.options.Manager;
  std::shared_ptr<identity::SessionStore> sessions = startup.options.Sessions;
  std::shared_ptr<gateway::Gateway> gw = gateway::Gateway::New(std::move(startup.options));
  net::HandlerPtr handler = gw->Handler();

  std::unique_ptr<net::Server> metrics = listenMetrics(startup, *gw, successor.get());
  std::thread metricsThread;
  if (metrics) {
    metricsThread = std::thread([&metrics] {
      Error err = metrics->Serve();
      if (!err.Is(net::ErrServerClosed)) logger::FatalLine("VELMO_METRICS_ADDR: " + err.Text());
    });
  }

  net::ServerConfig cfg;
  cfg.addr = startup.addr;
  cfg.socketMode = startup.socketMode;
  cfg.socketGroup = startup.socketGroup;
  cfg.listenFd = inheritedListener(successor.get());
  // A predecessor's socket file is this process's to remove; systemd's is not.
  cfg.ownsSocketFile = successor && successor->OwnsSocketFile();
  if (startup.tls) cfg.tls = startup.tls->Context();
  cfg.maxConns = startup.maxConns;
  cfg.maxConnsPerAddr = startup.maxConnsPerAddr;
  cfg.headerMemoryMax = startup.headerMemoryMax;
  net::Server server(cfg, handler);
  if (startup.tls) signalTask.OnHangup([&server, &tls = *startup.tls] { tls.Reload(server); });
  Upgrader upgrader(self, envDur("VELMO_UPGRADE_TIMEOUT", std::chrono::seconds(30)));
  // After a handover: how long the TLS tunnels that cannot move may keep this
  // process. An hour: a WebSocket open at the upgrade ends or reconnects on
  // its own schedule meanwhile, and an old binary does not linger for days.
  const Duration upgradeDrain = envDur("VELMO_UPGRADE_DRAIN", std::chrono::hours(1));
  std::unique_ptr<TunnelReceiver> tunnels;
  if (!signalTask.Arm(gw, server, metrics.get(), [&upgrader] { upgrader.Trigger(); },
                      [&upgrader] { upgrader.Close(); })) {
    logger::Printf("velmo-serve: {}://{}  (API /velmo-api,静态 {})", startup.tls ? "https" : "http", startup.addr,
                   startup.staticDirSetting);
    // A signal between Arm and Listen makes Listen report the closed server,
    // like Serve after it: both end in the orderly exit.
    Error err = server.Listen();
    if (!err && successor) {
      // Until it has taken over, the old process serves and owns the backends:
      // a failure here ends this one without stopping anything.
      if (Error e = successor->TakeOver(manager.get(), sessions.get())) logger::FatalLine("接管失败: " + e.Text());
      tunnels = successor->ReceiveTunnels(manager, server);
      successor.reset();
    } else if (!err) {
      SystemdNotify("READY=1");
    }
    if (!err) {
      upgrader.Arm(manager, sessions, &server, metrics.get(),
                   [&signalTask, upgradeDrain] { signalTask.HandedOver(upgradeDrain); });
      err = server.Serve();
    }
    if (!err.Is(net::ErrServerClosed)) logger::FatalLine(err.Text());
  }
  signalTask.WaitDone();
  // A tunnel stopped in the last moments of the drain still reaches the successor.
  upgrader.FlushTunnels(std::chrono::seconds(5));
  if (metricsThread.joinable()) metricsThread.join();
  if (__gcov_dump != nullptr) __gcov_dump();
  std::_Exit(0);
}
