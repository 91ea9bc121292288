#include "net/server/ReadDeadlines.h"

#include <limits>

namespace velmo::net {

namespace {
constexpr auto kNone = std::numeric_limits<ReadDeadlines::Clock::rep>::max();
}  // namespace

ReadDeadlines::ReadDeadlines(asio::io_context& ctx) : timer_(std::in_place, ctx.get_executor()), armedAt_(kNone) {}

void ReadDeadlines::list(ServerConn& c, Clock::rep at) {
  if (heap_.Set(c, at) && at < armedAt_) arm(at);
}

void ReadDeadlines::Stop() {
  timer_.reset();
  armedAt_ = kNone;
}

void ReadDeadlines::arm(Clock::rep at) {
  if (!timer_) return;
  armedAt_ = at;
  // Replaces a later pending wait, which then ends unheard.
  timer_->expires_at(Clock::time_point(Clock::duration(at)));
  timer_->async_wait([this, at](const beast::error_code& ec) {
    if (ec || at != armedAt_) return;  // replaced, or stopped
    onTimer();
  });
}

void ReadDeadlines::onTimer() {
  armedAt_ = kNone;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  // A connection called may list itself again, later than now.
  while (ServerConn* c = heap_.PopDue(now)) c->onReadDeadline();
  if (!heap_.empty()) arm(heap_.earliest());
}

}  // namespace velmo::net
