// The stand-in zb backend used by the demo, the tests and the benchmarks: it
// serves what the gateway relies on (a token file, the health route, a bearer
// token) plus echo, streaming and WebSocket routes, and can be told through
// its environment to fail in the ways a real backend might.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "ZbHandler.h"
#include "ZbSettings.h"
#include "base/Crypto.h"
#include "net/server/Server.h"

extern char** environ;

namespace {

// Writes the token file so that a reader never sees half of it: a temporary
// file (mode 0600) renamed into place.
bool writeToken(const std::string& dir, const std::string& content) {
  std::string path = dir + "/token";
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    if (!out.flush()) return false;
  }
  if (::chmod(tmp.c_str(), 0600) != 0) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// A "sleep 1000" in this process's group, with the default signal handling.
pid_t spawnChild() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char arg0[] = "sleep", arg1[] = "1000";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ZbSettings::Parse(argc, argv);
  if (!parsed) return 2;
  const ZbSettings& s = *parsed;
  if (s.exitAtOnce) {
    std::fprintf(stderr, "zb: ZB_EXIT_AT_ONCE is set, exiting\n");
    return 3;
  }

  // Signals are taken by a thread of their own (sigtimedwait); every thread
  // started from here on inherits the blocked mask.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  if (s.ignoreSigterm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&wanted, SIGTERM);
  }
  ::pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::filesystem::create_directories(s.dataDir, ec);
  auto handler = std::make_shared<ZbHandler>(s);
  std::string token;
  if (!s.noToken) {
    auto hex = velmo::RandomHex(32);
    if (!hex) {
      std::fprintf(stderr, "zb: %s\n", hex.error().Text().c_str());
      return 1;
    }
    token = *hex;
    std::string content = s.tokenTrailingNewline ? token + "\n" : token;
    bool later = s.emptyToken || s.tokenAfter.has_value();
    if (!writeToken(s.dataDir, later ? std::string() : content)) {
      std::fprintf(stderr, "zb: cannot write %s/token: %s\n", s.dataDir.c_str(), std::strerror(errno));
      return 1;
    }
    if (!later) handler->SetToken(token);
  }

  velmo::net::ServerConfig cfg;
  cfg.addr = s.addr;
  cfg.threads = s.threads;
  velmo::net::Server server(cfg, handler);
  if (velmo::Error err = server.Listen()) {
    std::fprintf(stderr, "zb: %s\n", err.Text().c_str());
    return 1;
  }
  pid_t child = s.spawnChild ? spawnChild() : 0;
  std::fprintf(stderr, "zb: listening on %s (pid %d, data %s%s)\n", server.LocalAddr().c_str(),
               static_cast<int>(::getpid()), s.dataDir.c_str(),
               child ? (", child " + std::to_string(child)).c_str() : "");

  std::atomic<bool> done{false};
  std::thread tokenLater;
  if (!s.noToken && s.tokenAfter && !s.emptyToken) {
    tokenLater = std::thread([&, content = s.tokenTrailingNewline ? token + "\n" : token] {
      auto until = std::chrono::steady_clock::now() + *s.tokenAfter;
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      writeToken(s.dataDir, content);
      handler->SetToken(token);
    });
  }
  std::thread signals([&] {
    timespec tick{0, 100'000'000};
    while (!done) {
      int sig = ::sigtimedwait(&wanted, nullptr, &tick);
      if (sig > 0) {
        std::fprintf(stderr, "zb: %s, shutting down\n", ::strsignal(sig));
        server.Shutdown(std::chrono::seconds(2));
        return;
      }
    }
  });

  velmo::Error err = server.Serve();
  done = true;
  signals.join();
  if (tokenLater.joinable()) tokenLater.join();
  if (child) {
    // The child may already have had the group's signal; reap it either way.
    ::kill(child, SIGTERM);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (err && !err.Is(velmo::net::ErrServerClosed)) {
    std::fprintf(stderr, "zb: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
