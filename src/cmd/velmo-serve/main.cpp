// velmo-serve: reads its settings from the environment, assembles the gateway
// for the chosen identity mode, serves it and shuts down on SIGINT/SIGTERM.
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/Logger.h"
#include "app/SignalTask.h"
#include "app/Startup.h"
#include "gateway/Gateway.h"
#include "net/server/Server.h"

using namespace velmo;

namespace {

// The metrics listener, when VELMO_METRICS_ADDR is set: a server of its own
// with one I/O thread, listening before the main one so that the page is
// there as soon as the gateway says it serves.
std::unique_ptr<net::Server> listenMetrics(const Startup& startup, gateway::Gateway& gw) {
  if (startup.metricsAddr.empty()) return nullptr;
  net::ServerConfig cfg;
  cfg.addr = startup.metricsAddr;
  cfg.threads = 1;
  auto server = std::make_unique<net::Server>(cfg, gw.MetricsHandler());
  if (Error err = server->Listen()) logger::FatalLine("VELMO_METRICS_ADDR: " + err.Text());
  logger::Printf("velmo-serve: metrics http://{}/metrics", server->LocalAddr());
  return server;
}

}  // namespace

int main() {
  // Before anything else: a signal during start-up leads to the orderly shutdown
  // too, as soon as there is a gateway and a server to shut down.
  SignalTask signalTask;

  Startup startup = ReadStartup();
  std::shared_ptr<gateway::Gateway> gw = gateway::Gateway::New(std::move(startup.options));
  net::HandlerPtr handler = gw->Handler();

  std::unique_ptr<net::Server> metrics = listenMetrics(startup, *gw);
  std::thread metricsThread;
  if (metrics) {
    metricsThread = std::thread([&metrics] {
      Error err = metrics->Serve();
      if (!err.Is(net::ErrServerClosed)) logger::FatalLine("VELMO_METRICS_ADDR: " + err.Text());
    });
  }

  net::ServerConfig cfg;
  cfg.addr = startup.addr;
  net::Server server(cfg, handler);
  if (!signalTask.Arm(gw, server, metrics.get())) {
    logger::Printf("velmo-serve: http://{}  (API /velmo-api,静态 {})", startup.addr, startup.staticDirSetting);
    // A signal between Arm and Listen makes Listen report the closed server,
    // like Serve after it: both end in the orderly exit.
    Error err = server.Listen();
    if (!err) err = server.Serve();
    if (!err.Is(net::ErrServerClosed)) logger::FatalLine(err.Text());
  }
  signalTask.WaitDone();
  if (metricsThread.joinable()) metricsThread.join();
  std::_Exit(0);
}
