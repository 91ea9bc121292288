#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Duration.h"
#include "identity/SessionStore.h"
#include "net/server/Server.h"
#include "zbserver/Manager.h"

namespace velmo {

class TunnelSender;

// The old side of a live upgrade (SIGUSR2): starts the executable at this
// process's own path with the same environment and working directory, hands
// it the listening socket as descriptor 3, a socket pair as descriptor 4 (and
// the metrics listener as descriptor 5, when there is one),
// and once it listens, every running backend and the sso sessions. When it
// has taken them over (its own watchdogs armed), this process moves its plain
// tunnels over the socket pair (TunnelSender), stops accepting, drains and
// exits without stopping a backend; its TLS tunnels stay until they end. Whatever goes wrong
// before that (no start, an early exit, no answer in time) leaves this process
// serving as before, with its backends guarded again; the new process is
// killed. One upgrade at a time, on a thread of its own.
class Upgrader {
 public:
  // exe: this program's path, read at start (a file replaced there since is
  // the new version). readyLimit: how long the new process may take to listen.
  Upgrader(std::string exe, Duration readyLimit);
  // Waits for an upgrade under way (Close first to cut it short).
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // What to hand over, once the server listens. manager and sessions may be
  // null (a mode without them); handedOver runs on the upgrade's thread when
  // the successor has taken everything over.
  void Arm(std::shared_ptr<zbserver::Manager> manager, std::shared_ptr<identity::SessionStore> sessions,
           net::Server* server, net::Server* metrics, std::function<void()> handedOver);
  // Starts an upgrade, unless one is under way, the upgrader is not armed yet
  // or closed: then it logs why and does nothing.
  void Trigger();
  // For the shutdown: no upgrade starts any more, and one still waiting for
  // its new process gives up at once (the new process is killed).
  void Close();
  // After a handover, before this process exits: waits (at most limit) until
  // every tunnel stopped here has gone over to the successor.
  void FlushTunnels(Duration limit);

 private:
  void run();
  Error runOnce(int& handedOver, pid_t& successor);

  const std::string exe_;
  const Duration readyLimit_;
  std::mutex mu_;
  std::shared_ptr<zbserver::Manager> manager_;
  std::shared_ptr<identity::SessionStore> sessions_;
  net::Server* server_ = nullptr;
  net::Server* metrics_ = nullptr;  // the metrics listener, when there is one
  std::function<void()> handedOver_;
  bool armed_ = false;
  bool closed_ = false;
  bool busy_ = false;
  bool done_ = false;  // handed over: nothing more to upgrade
  int channelFd_ = -1;  // the running upgrade's end of the socket pair, for Close
  std::thread thread_;
  std::unique_ptr<TunnelSender> tunnels_;  // once handed over: the tunnels' part
};

}  // namespace velmo
