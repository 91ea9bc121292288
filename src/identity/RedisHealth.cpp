#include "identity/RedisHealth.h"

#include <algorithm>

#include "base/Logger.h"

namespace velmo::identity {

std::uint64_t RedisHealth::Begin() {
  std::lock_guard lock(mu_);
  return ++tickets_;
}

bool RedisHealth::MayConnect() {
  std::lock_guard lock(mu_);
  // Down: one attempt at a time, once the backoff has passed, so that an
  // unreachable redis costs the other requests no wait of their own.
  if (state_ == State::Down && (connecting_ > 0 || clock_.Now() < retryAt_)) return false;
  ++connecting_;
  return true;
}

void RedisHealth::ConnectEnded(bool ok) {
  std::lock_guard lock(mu_);
  --connecting_;
  const MonoTime now = clock_.Now();
  if (ok) {
    // Redis takes connections again: every connection may try at once.
    retryAt_ = now;
    backoff_ = kFirstBackoff;
    return;
  }
  // Attempts made together (before the state was known) fail together: one backoff for them.
  if (now < retryAt_) return;
  retryAt_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
}

void RedisHealth::Answered(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (ticket < changedBy_ || state_ == State::Up) return;
  // Logged under the lock: the lines come in the order of the changes.
  if (state_ == State::Down) logger::Printf("会话存储 {} 已恢复", name_);
  state_ = State::Up;
  changedBy_ = ticket;
}

void RedisHealth::Failed(std::uint64_t ticket, const Error& err) {
  std::lock_guard lock(mu_);
  if (ticket < changedBy_ || state_ == State::Down) return;
  logger::Printf("会话存储 {} 不可用: {}", name_, err.Text());
  state_ = State::Down;
  changedBy_ = ticket;
}

}  // namespace velmo::identity
