/*
 * Tallies requests by route class and status and collects their durations. Record touches just the
 * calling thread's shard, and Read sums the shards into a plain snapshot.
 */
#include "gateway/RequestStats.h"

namespace velmo::gateway {

std::string_view RouteClassName(RouteClass c) {
  switch (c) {
    case RouteClass::kAPI:
      return "api";
    case RouteClass::kAuth:
      return "auth";
    case RouteClass::kAdmin:
      return "admin";
    case RouteClass::kStatic:
      return "static";
    case RouteClass::kProbe:
      return "probe";
  }
  // Reached only by a value outside the enumerators.
  return "api";
}

RequestStats::Shard::Shard()
    : durations{Histogram(kRequestDurationBounds), Histogram(kRequestDurationBounds), Histogram(kRequestDurationBounds),
                Histogram(kRequestDurationBounds), Histogram(kRequestDurationBounds)} {}

void RequestStats::Record(RouteClass c, int status, Duration elapsed) {
  Shard& s = shards_.Local();
  const auto cls = static_cast<std::size_t>(c);
  // Status 100 takes slot 0 and 404 slot 304; 99 or 1000 falls into the last slot, 900.
  const std::size_t slot = status >= kMinStatus && status <= kMaxStatus ? static_cast<std::size_t>(status - kMinStatus)
                                                                        : kStatusSlots - 1;
  s.byStatus[cls][slot].fetch_add(1, std::memory_order_relaxed);
  s.durations[cls].Observe(elapsed.count());
}

RequestStats::Snapshot RequestStats::Read() const {
  Snapshot out;
  out.byStatus.assign(kRouteClasses, {});
  out.durations.resize(kRouteClasses);
  // Recording goes on meanwhile and the loads are relaxed, so a request may show in the status
  // counts before its duration does.
  shards_.ForEach([&](const Shard& s) {
    for (std::size_t c = 0; c < kRouteClasses; ++c) {
      for (std::size_t i = 0; i < kStatusSlots; ++i) out.byStatus[c][i] += s.byStatus[c][i].load(std::memory_order_relaxed);
      out.durations[c].Add(s.durations[c].Read());
    }
  });
  return out;
}

}  // namespace velmo::gateway
