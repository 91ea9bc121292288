/*
 * Reads the old process's lines from the channel in one loop, on a thread that alone touches
 * relayed_. A "tunnel " line yields a resumed tunnel and leaves no entry there. A "tls " line puts
 * one object both in relayed_ and in its backend's exchanges, and end() takes it out of both.
 */
#include "app/TunnelReceiver.h"

#include <chrono>

#include "app/TunnelNotice.h"
#include "base/Logger.h"
#include "net/proxy/Tunnel.h"

namespace velmo {

TunnelReceiver::TunnelReceiver(HandoverChannel channel, std::shared_ptr<zbserver::Manager> manager,
                               net::Server& server)
    : channel_(std::make_shared<HandoverChannel>(std::move(channel))), manager_(std::move(manager)), server_(server) {
  thread_ = std::thread([this] { run(); });
}

TunnelReceiver::~TunnelReceiver() {
  // Shut comes before the join: it ends the Receive that run() may be blocked in.
  channel_->Shut();
  if (thread_.joinable()) thread_.join();
}

void TunnelReceiver::run() {
  std::size_t moved = 0;
  for (;;) {
    Result<std::string> line = channel_->Receive(std::chrono::hours(24 * 365));
    if (!line) break;
    if (line->starts_with("tunnel ")) ++moved;
    onLine(*line);
  }
  // The old process has exited: what it relayed has ended with it.
  while (!relayed_.empty()) end(relayed_.begin()->first);
  if (moved > 0) logger::Printf("已从旧进程接管 {} 个隧道连接", moved);
}

void TunnelReceiver::onLine(const std::string& line) {
  if (line.starts_with("ended ")) {
    end(line.substr(6));
    return;
  }
  const bool plain = line.starts_with("tunnel ");
  if (!plain && !line.starts_with("tls ")) return;
  // Taken before decoding, so a line that fails to decode closes its own two descriptors instead
  // of leaving them for the next "tunnel " line.
  std::vector<UniqueFd> fds = plain ? channel_->TakeFds(2) : std::vector<UniqueFd>{};
  Result<TunnelNotice> n = DecodeTunnelNotice(std::string_view(line).substr(plain ? 7 : 4));
  if (!n) {
    logger::Printf("接管隧道失败: {}", n.error().Text());
    return;
  }
  std::shared_ptr<const net::Backend> backend = manager_ ? manager_->TryUserBackend(n->uid) : nullptr;
  if (plain) {
    // Without its backend here, or without both connections, it goes (they close).
    if (!backend || fds.size() != 2) return;
    net::DetachedTunnel d;
    d.client = std::move(fds[0]);
    d.upstream = std::move(fds[1]);
    d.toUpstream = std::move(n->toUpstream);
    d.toClient = std::move(n->toClient);
    d.session = std::move(n->session);
    // Fetched first, since the call below moves backend away and argument order is unspecified.
    Clock& clock = backend->clock();
    net::Tunnel::Resume(server_.NextExecutor(), std::move(d), std::move(backend), clock);
    return;
  }
  // Weak, so a relayed tunnel that outlives this receiver does not hold the channel; its close
  // then sends nothing.
  std::weak_ptr<HandoverChannel> ch = channel_;
  auto close = [ch, id = n->id] {
    if (auto c = ch.lock()) (void)c->Send("close " + id);
  };
  if (!backend) {
    close();
    return;
  }
  auto r = std::make_shared<RelayedTunnel>(backend, std::move(n->session), std::move(close));
  relayed_[n->id] = r;
  // A retired backend's set closes it at once: the old process is asked to end it.
  backend->exchanges().Add(r);
}

// An unknown id is ignored. From run(), id is the map's own key, so it must not be used after the
// erase.
void TunnelReceiver::end(const std::string& id) {
  auto it = relayed_.find(id);
  if (it == relayed_.end()) return;
  it->second->backend().exchanges().Remove(it->second.get());
  relayed_.erase(it);
}

}  // namespace velmo
