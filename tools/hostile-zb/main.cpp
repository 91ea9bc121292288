// A backend program that tries what a user's backend must not be able to do:
// read, write and list other users' files, look into and signal other
// processes, take other ports, reach the gateway, outlive its stop, and use
// up memory and processes. It speaks the backend contract (token file,
// health route, SIGTERM) so that the gateway starts it like any backend; the
// attacks are routes of its own (HostileHandler.h). The sandbox's tests run it.
//
//   hostile-zb server -addr HOST:PORT -data DIR
//   hostile-zb impostor -addr HOST:PORT -log FILE   a listener that answers 200
//                                                    to anything and records it
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "HostileHandler.h"
#include "Impostor.h"
#include "base/Crypto.h"
#include "net/server/Server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: hostile-zb server -addr HOST:PORT -data DIR\n"
               "       hostile-zb impostor -addr HOST:PORT -log FILE\n");
  return 2;
}

// The token file, written whole before it appears (mode 0600, renamed into place).
bool writeToken(const std::string& dir, const std::string& token) {
  std::string path = dir + "/token";
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << token;
    if (!out.flush()) return false;
  }
  return ::chmod(tmp.c_str(), 0600) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
}

int serve(const std::string& addr, const std::string& dataDir) {
  // SIGTERM and SIGINT are taken by a thread of their own; the threads
  // started from here on inherit the blocked mask.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  auto token = velmo::RandomHex(32);
  if (!token) {
    std::fprintf(stderr, "hostile-zb: %s\n", token.error().Text().c_str());
    return 1;
  }
  if (!writeToken(dataDir, *token)) {
    std::fprintf(stderr, "hostile-zb: cannot write %s/token: %s\n", dataDir.c_str(), std::strerror(errno));
    return 1;
  }

  velmo::net::ServerConfig cfg;
  cfg.addr = addr;
  cfg.threads = 2;
  velmo::net::Server server(cfg, std::make_shared<HostileHandler>(*token, dataDir));
  if (velmo::Error err = server.Listen()) {
    std::fprintf(stderr, "hostile-zb: %s\n", err.Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "hostile-zb: listening on %s (pid %d, data %s)\n", server.LocalAddr().c_str(),
               static_cast<int>(::getpid()), dataDir.c_str());

  std::atomic<bool> done{false};
  std::thread signals([&] {
    timespec tick{0, 100'000'000};
    while (!done) {
      int sig = ::sigtimedwait(&wanted, nullptr, &tick);
      if (sig > 0) {
        std::fprintf(stderr, "hostile-zb: %s, shutting down\n", ::strsignal(sig));
        server.Shutdown(std::chrono::seconds(2));
        return;
      }
    }
  });
  velmo::Error err = server.Serve();
  done = true;
  signals.join();
  if (err && !err.Is(velmo::net::ErrServerClosed)) {
    std::fprintf(stderr, "hostile-zb: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const std::string mode = argv[1];
  const std::string addrFlag = argv[2], addr = argv[3], pathFlag = argv[4], path = argv[5];
  if (addrFlag != "-addr") return usage();
  if (mode == "server" && pathFlag == "-data") return serve(addr, path);
  if (mode == "impostor" && pathFlag == "-log") return RunImpostor(addr, path);
  return usage();
}
