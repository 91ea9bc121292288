#include "net/ClientWatchList.h"

#include "net/ServerConn.h"

namespace velmo::net {

ClientWatchList::ClientWatchList(asio::io_context& ctx, std::chrono::nanoseconds period)
    : timer_(std::in_place, ctx), period_(period) {}

void ClientWatchList::Add(ServerConn& c, std::size_t& slot) {
  if (slot != kNotListed) return;
  if (period_ <= std::chrono::nanoseconds::zero()) {
    c.WatchClient();
    return;
  }
  slot = entries_.size();
  entries_.push_back(Entry{&c, &slot, tick_});
  addedSinceTick_ = true;
  // Once ticking it keeps ticking while requests come, so that a stream of
  // short requests sets no timer of its own.
  if (!ticking_) arm();
}

void ClientWatchList::Remove(std::size_t& slot) {
  if (slot == kNotListed) return;
  const std::size_t i = slot;
  slot = kNotListed;
  if (i + 1 != entries_.size()) {
    entries_[i] = entries_.back();
    *entries_[i].slot = i;
  }
  entries_.pop_back();
}

void ClientWatchList::Stop() {
  timer_.reset();
  ticking_ = false;
}

void ClientWatchList::arm() {
  if (!timer_) return;
  ticking_ = true;
  timer_->expires_after(period_);
  timer_->async_wait([this](const beast::error_code& ec) {
    if (ec) return;  // stopped
    onTick();
  });
}

void ClientWatchList::onTick() {
  ticking_ = false;
  ++tick_;
  // Listed before the previous tick: the handler has run for a whole period.
  for (std::size_t i = 0; i < entries_.size();) {
    if (entries_[i].tick + 2 > tick_) {
      ++i;
      continue;
    }
    ServerConn* c = entries_[i].conn;
    Remove(*entries_[i].slot);  // the last entry moves to i
    c->WatchClient();
  }
  if (!entries_.empty() || addedSinceTick_) arm();
  addedSinceTick_ = false;
}

}  // namespace velmo::net
