#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/HandoverChannel.h"
#include "base/Duration.h"
#include "net/proxy/DetachedTunnel.h"
#include "net/proxy/LiveExchange.h"
#include "zbserver/Manager.h"

namespace velmo {

// The old gateway's part in its tunnels once the successor has armed. Every
// plain tunnel of every backend is stopped and sent over (its two
// connections and a TunnelNotice on a "tunnel" line); one that opens later
// (its request was still under way) follows within a sweep. A TLS tunnel
// cannot move: it stays here and is announced ("tls" line with an id), so
// that the successor counts it as use and can end it ("close <id>" back);
// "ended <id>" tells it when it has ended. When the successor's end closes,
// nobody guards what stays here any more: every tunnel still here is closed.
// All on a thread of its own.
class TunnelSender {
 public:
  TunnelSender(HandoverChannel channel, std::shared_ptr<zbserver::Manager> manager);
  // Stops the thread; tunnels detached and not yet sent are dropped.
  ~TunnelSender();
  TunnelSender(const TunnelSender&) = delete;
  TunnelSender& operator=(const TunnelSender&) = delete;

  // Waits (at most limit) until every tunnel detached so far has been sent:
  // before this process exits, so that none is lost on the way.
  void Flush(Duration limit);
  // Waits (at most limit) until the first look over the tunnels is done and
  // what it detached has been sent: before the drain begins. A tunnel this
  // process carries on for an earlier one is no connection of its server,
  // and the drain would not wait for it.
  void FlushFirstSweep(Duration limit);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, net::DetachedTunnel>> detached;  // by uid
    std::size_t pending = 0;  // asked to detach, not yet sent or dropped
    std::uint64_t sweeps = 0;  // looks over the tunnels done
    bool stop = false;
  };
  struct Announced {
    std::string id;
    std::weak_ptr<net::LiveExchange> x;
  };

  void run();
  void sweep();
  void sendDetached();
  void reportEnded();
  void closeEverything();

  HandoverChannel channel_;
  std::shared_ptr<zbserver::Manager> manager_;
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  // The thread's own: the TLS tunnels announced, by address and by id.
  std::map<const net::LiveExchange*, Announced> announced_;
  std::map<std::string, std::weak_ptr<net::LiveExchange>> byId_;
  std::uint64_t nextId_ = 1;
  std::thread thread_;
};

}  // namespace velmo
