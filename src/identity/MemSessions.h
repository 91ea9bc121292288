#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/Clock.h"
#include "identity/SessionStore.h"

namespace velmo::identity {

// Sessions in memory only: a restart ends them all. The map is made by the
// first Put; until then lookups and deletions find nothing. Every operation
// holds the one mutex for its whole (short, memory-only) run.
class memSessions final : public SessionStore {
 public:
  explicit memSessions(Clock& clock = SystemClock()) : clock_(clock) {}

  void Del(std::string_view token) override;
  [[nodiscard]] std::optional<Session> Get(std::string_view token) const override;
  void Put(Session s) override;
  [[nodiscard]] std::size_t Count() const override;
  [[nodiscard]] SessionMap Snapshot() const override;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::optional<SessionMap> m_;
};

[[nodiscard]] std::shared_ptr<SessionStore> NewMemSessions(Clock& clock = SystemClock());

}  // namespace velmo::identity
