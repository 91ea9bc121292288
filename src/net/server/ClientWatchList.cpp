#include "net/server/ClientWatchList.h"

#include "net/server/ServerConn.h"

namespace velmo::net {

namespace {
// Ticks for AddNext when the watch itself starts at once.
constexpr std::chrono::milliseconds kDefaultTick(100);
}  // namespace

ClientWatchList::ClientWatchList(asio::io_context& ctx, std::chrono::nanoseconds delay)
    : timer_(std::in_place, ctx),
      period_(delay > std::chrono::nanoseconds::zero() ? delay : kDefaultTick),
      immediate_(delay <= std::chrono::nanoseconds::zero()) {}

void ClientWatchList::Add(ServerConn& c, std::size_t& slot) {
  if (slot != kNotListed) return;
  if (immediate_) {
    c.WatchClient();
    return;
  }
  // Listed during tick n: tick n + 1 may come at once, tick n + 2 is a whole period away.
  list(c, slot, tick_ + 2);
}

void ClientWatchList::AddNext(ServerConn& c, std::size_t& slot) {
  if (slot != kNotListed) return;
  list(c, slot, tick_ + 1);
}

void ClientWatchList::list(ServerConn& c, std::size_t& slot, std::uint64_t due) {
  slot = entries_.size();
  entries_.push_back(Entry{&c, &slot, due});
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
  for (std::size_t i = 0; i < entries_.size();) {
    if (entries_[i].due > tick_) {
      ++i;
      continue;
    }
    ServerConn* c = entries_[i].conn;
    Remove(*entries_[i].slot);  // the last entry moves to i; c may list itself again
    c->WatchClient();
  }
  if (!entries_.empty() || addedSinceTick_) arm();
  addedSinceTick_ = false;
}

}  // namespace velmo::net
