/*
 * Keeps a grand total and a count per named owner under one mutex, so a charge checks both caps
 * and updates both counts as one step. Each amount taken is meant to come back through Give under
 * the same owner.
 */
#include "net/proxy/SpillBudget.h"

namespace velmo::net {

bool SpillBudget::Take(std::string_view owner, std::int64_t n) {
  std::lock_guard lock(mu_);
  if (total_ > 0 && used_ + n > total_) return false;
  if (owner.empty()) {
    used_ += n;
    return true;
  }
  auto it = byOwner_.find(std::string(owner));
  const std::int64_t mine = it == byOwner_.end() ? 0 : it->second;
  if (perOwner_ > 0 && mine + n > perOwner_) return false;
  // Made only once both caps have passed, so a refused first charge leaves no entry behind.
  if (it == byOwner_.end()) it = byOwner_.emplace(std::string(owner), 0).first;
  it->second += n;
  used_ += n;
  return true;
}

void SpillBudget::Give(std::string_view owner, std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  used_ -= n;
  if (owner.empty()) return;
  auto it = byOwner_.find(std::string(owner));
  if (it == byOwner_.end()) return;
  // An owner with 300 charged who gives back 300 reaches 0 and leaves the map.
  if ((it->second -= n) <= 0) byOwner_.erase(it);
}

std::int64_t SpillBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::int64_t SpillBudget::usedBy(std::string_view owner) const {
  std::lock_guard lock(mu_);
  auto it = byOwner_.find(std::string(owner));
  return it == byOwner_.end() ? 0 : it->second;
}

}  // namespace velmo::net
