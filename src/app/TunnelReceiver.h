#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/HandoverChannel.h"
#include "app/RelayedTunnel.h"
#include "net/server/Server.h"
#include "zbserver/Manager.h"

namespace velmo {

// The successor's part in the old gateway's tunnels (TunnelSender's other
// end), after "armed", on a thread of its own: a plain tunnel handed over is
// carried on here (Tunnel::Resume on one of server's contexts, as a tunnel of
// its user's Backend); a TLS one that stays there becomes a RelayedTunnel of
// that Backend until "ended" comes or the old process's end of the channel
// closes (it exited). A tunnel of a user without a running backend here just
// goes.
class TunnelReceiver {
 public:
  TunnelReceiver(HandoverChannel channel, std::shared_ptr<zbserver::Manager> manager, net::Server& server);
  ~TunnelReceiver();
  TunnelReceiver(const TunnelReceiver&) = delete;
  TunnelReceiver& operator=(const TunnelReceiver&) = delete;

 private:
  void run();
  void onLine(const std::string& line);
  void end(const std::string& id);

  std::shared_ptr<HandoverChannel> channel_;
  std::shared_ptr<zbserver::Manager> manager_;
  net::Server& server_;
  std::map<std::string, std::shared_ptr<RelayedTunnel>> relayed_;  // the thread's own, by the old one's id
  std::thread thread_;
};

}  // namespace velmo
