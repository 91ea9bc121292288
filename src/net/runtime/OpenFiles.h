#pragma once

#include <cstdint>

namespace velmo::net {

// This process's open descriptors and its limit on them (the soft one), read
// now. For the metrics page: a directory scan, not for a hot path.
struct OpenFiles {
  std::int64_t open = 0;
  std::int64_t limit = 0;  // zero: unlimited or unknown

  static OpenFiles Now();
};

}  // namespace velmo::net
