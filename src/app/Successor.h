#pragma once

#include <memory>

#include "app/HandoverChannel.h"
#include "app/TunnelReceiver.h"
#include "base/Error.h"
#include "identity/SessionStore.h"
#include "zbserver/Manager.h"

namespace velmo {

// The new side of a live upgrade: this process was started by a running
// gateway (Upgrader), which passed its listening socket and a socket pair.
class Successor {
 public:
  // The successor's part when this process was started by an upgrade
  // (VELMO_HANDOVER_FD and VELMO_LISTEN_FD set, VELMO_METRICS_LISTEN_FD
  // with a metrics listener, VELMO_LISTEN_SOCKET_FILE for a socket file that
  // goes with the listener), else null. Removes the variables from the
  // environment, so that no backend or later successor inherits them.
  static std::unique_ptr<Successor> FromEnvironment();

  // The inherited listening socket, for the server to take over.
  [[nodiscard]] int ListenFd() const { return listenFd_; }
  // The inherited metrics listener; -1 when the old process had none.
  [[nodiscard]] int MetricsFd() const { return metricsFd_; }
  // Whether the listener's socket file (a Unix listener's) is this process's
  // to remove at its shutdown, as it was the old one's (VELMO_LISTEN_SOCKET_FILE).
  [[nodiscard]] bool OwnsSocketFile() const { return ownsSocketFile_; }

  // Once this process listens: tells the old one, takes its running backends
  // into manager (their ports registered, their watchdogs started) and its
  // sessions into the store, tells systemd this is the main process now, and
  // confirms to the old one, which then stops accepting and drains. An error
  // before the watchdogs were started: this process must exit without
  // stopping anything; the old one keeps serving and guards its backends again.
  Error TakeOver(zbserver::Manager* manager, identity::SessionStore* sessions);
  // After TakeOver: the old process's tunnels, from now on over the socket
  // pair (it moves the plain ones and keeps the TLS ones); the channel is
  // the receiver's then. Keep it while this process serves.
  std::unique_ptr<TunnelReceiver> ReceiveTunnels(std::shared_ptr<zbserver::Manager> manager, net::Server& server);

 private:
  Successor(int listenFd, int metricsFd, bool ownsSocketFile, UniqueFd channel)
      : listenFd_(listenFd), metricsFd_(metricsFd), ownsSocketFile_(ownsSocketFile), channel_(std::move(channel)) {}
  int listenFd_;
  int metricsFd_;
  bool ownsSocketFile_;
  HandoverChannel channel_;
};

}  // namespace velmo
