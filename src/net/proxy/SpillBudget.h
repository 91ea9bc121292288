#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmo::net {

// The disk space that request bodies spilled to temporary files may take: in
// all and per owner (the user whose request it is). Thread-safe; charged a
// file piece at a time, so its lock is taken once per piece written, never
// for a body that stays in memory.
class SpillBudget {
 public:
  // A request's share: the budget (null: none) and its owner (empty: the
  // total alone applies). The owner's text must outlive the body.
  struct Account {
    SpillBudget* budget = nullptr;
    std::string_view owner;
  };

  // Zero or less: no cap of that kind.
  SpillBudget(std::int64_t total, std::int64_t perOwner) : total_(total), perOwner_(perOwner) {}
  SpillBudget(const SpillBudget&) = delete;
  SpillBudget& operator=(const SpillBudget&) = delete;

  // Takes n bytes for owner; false (nothing taken) when that would pass a cap.
  bool Take(std::string_view owner, std::int64_t n);
  void Give(std::string_view owner, std::int64_t n);
  [[nodiscard]] std::int64_t used() const;
  [[nodiscard]] std::int64_t usedBy(std::string_view owner) const;

 private:
  const std::int64_t total_;
  const std::int64_t perOwner_;
  mutable std::mutex mu_;
  std::int64_t used_ = 0;
  std::unordered_map<std::string, std::int64_t> byOwner_;  // owners with something spilled
};

}  // namespace velmo::net
