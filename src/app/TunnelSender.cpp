#include "app/TunnelSender.h"

#include <chrono>
#include <vector>

#include "app/TunnelNotice.h"
#include "base/Logger.h"
#include "net/proxy/Backend.h"
#include "net/proxy/Tunnel.h"

namespace velmo {
namespace {

// How often the tunnels are looked over (new ones, ended ones) and the
// successor's lines waited for in between: a close asked there ends the
// tunnel well within a second.
constexpr Duration kSweep = std::chrono::milliseconds(50);

}  // namespace

TunnelSender::TunnelSender(HandoverChannel channel, std::shared_ptr<zbserver::Manager> manager)
    : channel_(std::move(channel)), manager_(std::move(manager)) {
  thread_ = std::thread([this] { run(); });
}

TunnelSender::~TunnelSender() {
  {
    std::lock_guard lock(q_->mu);
    q_->stop = true;
  }
  channel_.Shut();
  if (thread_.joinable()) thread_.join();
}

void TunnelSender::Flush(Duration limit) {
  std::unique_lock lock(q_->mu);
  q_->cv.wait_for(lock, limit, [&] { return q_->pending == 0 || q_->stop; });
}

void TunnelSender::FlushFirstSweep(Duration limit) {
  std::unique_lock lock(q_->mu);
  q_->cv.wait_for(lock, limit, [&] { return (q_->sweeps > 0 && q_->pending == 0) || q_->stop; });
}

void TunnelSender::run() {
  for (;;) {
    {
      std::lock_guard lock(q_->mu);
      if (q_->stop) break;
    }
    reportEnded();
    if (manager_) sweep();
    sendDetached();
    {
      std::lock_guard lock(q_->mu);
      ++q_->sweeps;
      q_->cv.notify_all();
    }
    Result<std::optional<std::string>> line = channel_.Poll(kSweep);
    if (!line) {
      closeEverything();
      break;
    }
    if (!*line) continue;
    std::string_view l = **line;
    if (l.starts_with("close ")) {
      auto it = byId_.find(std::string(l.substr(6)));
      if (it != byId_.end())
        if (auto x = it->second.lock()) x->Close();
    }
  }
  std::lock_guard lock(q_->mu);
  q_->stop = true;
  // What is still queued goes (its connections close): nobody takes it.
  q_->detached.clear();
  q_->pending = 0;
  q_->cv.notify_all();
}

void TunnelSender::sweep() {
  for (auto& [uid, backend] : manager_->RunningBackends()) {
    for (auto& x : backend->exchanges().Snapshot()) {
      net::Tunnel* t = x->AsTunnel();
      if (t == nullptr) continue;  // relayed elsewhere: not ours to hand on
      if (!t->tls()) {
        std::weak_ptr<Queue> wq = q_;
        {
          // Counted first: the answer may come on its executor before Detach returns.
          std::lock_guard lock(q_->mu);
          ++q_->pending;
        }
        const bool asked = t->Detach([wq, uid = uid](net::DetachedTunnel d) {
          auto q = wq.lock();
          if (!q) return;
          std::lock_guard lock(q->mu);
          if (q->stop) return;  // nobody to take it: its connections close here
          if (d.client) {
            q->detached.emplace_back(uid, std::move(d));
          } else if (q->pending > 0) {
            --q->pending;  // it ended on the way
          }
          q->cv.notify_all();
        });
        if (!asked) {
          std::lock_guard lock(q_->mu);
          if (q_->pending > 0) --q_->pending;
        }
        continue;
      }
      auto it = announced_.find(x.get());
      if (it != announced_.end() && it->second.x.lock() == x) continue;
      const std::string id = std::to_string(nextId_++);
      TunnelNotice n;
      n.id = id;
      n.uid = uid;
      n.session = x->session();
      if (channel_.Send("tls " + EncodeTunnelNotice(n))) {
        x->Close();  // the successor cannot know of it: it does not stay
        continue;
      }
      announced_[x.get()] = Announced{id, x};
      byId_[id] = x;
    }
  }
}

void TunnelSender::sendDetached() {
  for (;;) {
    std::pair<std::string, net::DetachedTunnel> next;
    {
      std::lock_guard lock(q_->mu);
      if (q_->detached.empty()) return;
      next = std::move(q_->detached.front());
      q_->detached.pop_front();
    }
    TunnelNotice n;
    n.uid = next.first;
    n.session = next.second.session;
    n.toUpstream = std::move(next.second.toUpstream);
    n.toClient = std::move(next.second.toClient);
    const int fds[] = {next.second.client.get(), next.second.upstream.get()};
    if (Error e = channel_.Send("tunnel " + EncodeTunnelNotice(n), fds))
      logger::Printf("升级:无法移交一个连接: {}", e.Text());
    // Ours are closed now: the successor holds its own copies.
    next.second = {};
    std::lock_guard lock(q_->mu);
    if (q_->pending > 0) --q_->pending;
    q_->cv.notify_all();
  }
}

void TunnelSender::reportEnded() {
  for (auto it = announced_.begin(); it != announced_.end();) {
    if (!it->second.x.expired()) {
      ++it;
      continue;
    }
    (void)channel_.Send("ended " + it->second.id);
    byId_.erase(it->second.id);
    it = announced_.erase(it);
  }
}

void TunnelSender::closeEverything() {
  if (!manager_) return;
  for (auto& [uid, backend] : manager_->RunningBackends())
    for (auto& x : backend->exchanges().Snapshot())
      if (x->AsTunnel() != nullptr) x->Close();
}

}  // namespace velmo
