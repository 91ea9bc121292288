// velmo-serve: reads its settings from the environment, assembles the gateway
// for the chosen identity mode, serves it and shuts down on SIGINT/SIGTERM.
#include <cstdlib>

#include "base/Logger.h"
#include "app/SignalTask.h"
#include "app/Startup.h"
#include "gateway/Gateway.h"
#include "net/server/Server.h"

using namespace velmo;

int main() {
  // Before anything else: a signal during start-up leads to the orderly shutdown
  // too, as soon as there is a gateway and a server to shut down.
  SignalTask signalTask;

  Startup startup = ReadStartup();
  std::shared_ptr<gateway::Gateway> gw = gateway::Gateway::New(std::move(startup.options));
  net::HandlerPtr handler = gw->Handler();

  net::ServerConfig cfg;
  cfg.addr = startup.addr;
  net::Server server(cfg, handler);
  if (!signalTask.Arm(gw, server)) {
    logger::Printf("velmo-serve: http://{}  (API /velmo-api,静态 {})", startup.addr, startup.staticDirSetting);
    // A signal between Arm and Listen makes Listen report the closed server,
    // like Serve after it: both end in the orderly exit.
    Error err = server.Listen();
    if (!err) err = server.Serve();
    if (!err.Is(net::ErrServerClosed)) logger::FatalLine(err.Text());
  }
  signalTask.WaitDone();
  std::_Exit(0);
}
