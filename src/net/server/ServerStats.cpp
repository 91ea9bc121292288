/*
 * Builds the process's one set of counters on the first call, thread-safely.
 */
#include "net/server/ServerStats.h"

namespace velmo::net {

ServerStats& ServerStats::Global() {
  static ServerStats stats;
  return stats;
}

}  // namespace velmo::net
