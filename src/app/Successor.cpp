#include "app/Successor.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/HandoverState.h"
#include "app/Systemd.h"
#include "base/Env.h"
#include "base/Logger.h"

namespace velmo {
namespace {

// The old process answers "ready" at once with what it hands over.
constexpr Duration kStateLimit = std::chrono::seconds(30);

// A descriptor number from the environment; -1 when absent or not open.
int inheritedFd(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return -1;
  std::optional<std::int64_t> n = ParseInt(v);
  if (!n || *n < 3 || *n > 1024) return -1;
  const int fd = static_cast<int>(*n);
  if (::fcntl(fd, F_GETFD) < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // never on to a backend
  return fd;
}

}  // namespace

std::unique_ptr<Successor> Successor::FromEnvironment() {
  const int channel = inheritedFd("VELMO_HANDOVER_FD");
  const int listener = inheritedFd("VELMO_LISTEN_FD");
  const int metrics = inheritedFd("VELMO_METRICS_LISTEN_FD");
  const bool socketFile = env("VELMO_LISTEN_SOCKET_FILE", "") == "1";
  for (const char* name : {"VELMO_HANDOVER_FD", "VELMO_LISTEN_FD", "VELMO_METRICS_LISTEN_FD", "VELMO_LISTEN_SOCKET_FILE"})
    ::unsetenv(name);
  if (channel < 0 && listener < 0) return nullptr;
  if (channel < 0 || listener < 0) logger::FatalLine("接管失败: VELMO_HANDOVER_FD 或 VELMO_LISTEN_FD 无效");
  return std::unique_ptr<Successor>(new Successor(listener, metrics, socketFile, UniqueFd(channel)));
}

Error Successor::TakeOver(zbserver::Manager* manager, identity::SessionStore* sessions) {
  if (Error e = channel_.Send("ready")) return e;
  Result<std::string> line = channel_.Receive(kStateLimit);
  if (!line) return line.error();
  Result<HandoverState> st = DecodeHandover(*line);
  if (!st) return st.error();
  if (!st->backends.empty() && manager == nullptr) return Error::New("backends handed over to a mode without them");
  for (const auto& [uid, h] : st->backends)
    if (Error e = manager->Adopt(uid, h)) return e;
  if (sessions) {
    // A file store has read the same file at start: only what it lacks is added.
    for (auto& [token, s] : st->sessions)
      if (!sessions->Get(token)) sessions->Put(s);
  }
  if (manager) manager->ArmAdopted();
  // The main process of the service from now on; systemd learns it before
  // the old process ends.
  SystemdNotify("MAINPID=" + std::to_string(::getpid()) + "\nREADY=1");
  logger::Printf("已从旧进程(pid {})接管监听端口、{} 个用户进程和 {} 个会话", ::getppid(), st->backends.size(),
                 st->sessions.size());
  // The old process may be gone already; everything is ours either way.
  (void)channel_.Send("armed");
  return {};
}

std::unique_ptr<TunnelReceiver> Successor::ReceiveTunnels(std::shared_ptr<zbserver::Manager> manager,
                                                          net::Server& server) {
  return std::make_unique<TunnelReceiver>(std::move(channel_), std::move(manager), server);
}

}  // namespace velmo
