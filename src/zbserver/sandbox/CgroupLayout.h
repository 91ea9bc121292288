#pragma once
// TEMPORARY STAND-IN until the cgroup work lands.
#include <string>
#include <vector>
#include "zbserver/sandbox/ResourceLimits.h"
namespace velmo::zbserver::sandbox {
class CgroupLayout {
 public:
  static CgroupLayout Detect() { return {}; }
  [[nodiscard]] bool Usable() const { return false; }
  [[nodiscard]] std::string Describe() const { return {}; }
  [[nodiscard]] std::vector<std::string> Unenforceable(const ResourceLimits&) const { return {}; }
};
}  // namespace velmo::zbserver::sandbox
