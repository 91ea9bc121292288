/*
 * Keeps login sessions in a mutex-guarded map. Put also sweeps out expired entries, while Get just
 * hides them, so Count and Snapshot may include sessions that Get no longer returns.
 */
#include "identity/MemSessions.h"

#include <utility>

namespace velmo::identity {

void memSessions::Del(std::string_view token) {
  std::lock_guard lock(mu_);
  if (!m_) return;
  if (auto it = m_->find(token); it != m_->end()) m_->erase(it);
}

std::size_t memSessions::Count() const {
  std::lock_guard lock(mu_);
  return m_ ? m_->size() : 0;
}

SessionMap memSessions::Snapshot() const {
  std::lock_guard lock(mu_);
  return m_ ? *m_ : SessionMap();
}

std::optional<Session> memSessions::Get(std::string_view token) const {
  const WallTime now = clock_.WallNow();
  std::lock_guard lock(mu_);
  if (!m_) return std::nullopt;
  auto it = m_->find(token);
  // A session is still valid at the exact instant it expires; the sweep in Put draws the same
  // line.
  if (it == m_->end() || now > it->second.Expires) return std::nullopt;
  return it->second;
}

void memSessions::Put(Session s) {
  const WallTime now = clock_.WallNow();
  std::lock_guard lock(mu_);
  if (!m_) m_.emplace();
  // Copied first, because s is moved from in the next statement.
  std::string token = s.Token;
  m_->insert_or_assign(std::move(token), std::move(s));
  std::erase_if(*m_, [now](const auto& kv) { return kv.second.Expires < now; });
}

std::shared_ptr<SessionStore> NewMemSessions(Clock& clock) { return std::make_shared<memSessions>(clock); }

}  // namespace velmo::identity
