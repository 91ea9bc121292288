// velmo-serve: reads its settings from the environment, assembles the gateway
// for the chosen identity mode, serves it and shuts down on SIGINT/SIGTERM.
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/Logger.h"
#include "app/Startup.h"
#include "gateway/Gateway.h"
#include "net/Server.h"

using namespace velmo;

int main() {
  Startup startup = ReadStartup();
  std::shared_ptr<gateway::Gateway> gw = gateway::Gateway::New(std::move(startup.options));
  net::HandlerPtr handler = gw->Handler();

  net::ServerConfig cfg;
  cfg.addr = startup.addr;
  net::Server server(cfg, handler);

  // Signal task: the first SIGINT or SIGTERM runs the shutdown sequence once;
  // later ones are caught and ignored. The subscription exists before serving starts.
  net::asio::io_context signalContext;
  net::asio::signal_set signals(signalContext, SIGINT, SIGTERM);
  std::promise<void> sequenceDone;
  bool first = true;
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec,
                                                                            int) {
    if (ec) return;
    if (first) {
      first = false;
      logger::Line("收到退出信号,回收用户进程…");
      gw->Shutdown();
      server.Shutdown(std::chrono::seconds(5));
      sequenceDone.set_value();
    }
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  std::thread signalTask([&] { signalContext.run(); });
  signalTask.detach();

  logger::Printf("velmo-serve: http://{}  (API /velmo-api,静态 {})", startup.addr, startup.staticDirSetting);

  if (Error err = server.Listen()) logger::FatalLine(err.Text());
  Error served = server.Serve();
  if (!served.Is(net::ErrServerClosed)) logger::FatalLine(served.Text());
  sequenceDone.get_future().wait();
  std::_Exit(0);
}
