#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/Duration.h"
#include "base/Histogram.h"
#include "base/Sharded.h"
#include "net/proxy/ProxyStats.h"

namespace velmo::gateway {

// The routes of the table, as the metrics page tells requests apart.
enum class RouteClass : std::uint8_t {
  kAPI,     // forwarded to a backend (and whoami, info)
  kAuth,    // the identity mode's login routes
  kAdmin,   // the operator's API
  kStatic,  // everything outside the API prefix: files, or the 404 without them
  kProbe,   // liveness and readiness
};
inline constexpr std::size_t kRouteClasses = 5;
std::string_view RouteClassName(RouteClass c);

// Upper bounds of the request durations, in nanoseconds: 0.5 ms to 30 s.
inline constexpr std::array<std::int64_t, 14> kRequestDurationBounds = {
    500'000,     1'000'000,     2'500'000,     5'000'000,     10'000'000,     25'000'000,     50'000'000,
    100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 10'000'000'000, 30'000'000'000};

// The gateway's counts of requests, made only with metrics on. Record runs
// for every request: per-thread shards of relaxed atomics, no lock, no
// allocation. Read folds the shards for the metrics page.
class RequestStats {
 public:
  static constexpr int kMinStatus = 100;
  static constexpr int kMaxStatus = 999;
  // Slots per class: one per status from kMinStatus to kMaxStatus, then one
  // for anything outside.
  static constexpr std::size_t kStatusSlots = kMaxStatus - kMinStatus + 2;

  struct Snapshot {
    // [class][slot]; the last slot counts statuses outside the range.
    std::vector<std::array<std::uint64_t, kStatusSlots>> byStatus;
    std::vector<Histogram::Snapshot> durations;  // per class
  };

  RequestStats() = default;
  RequestStats(const RequestStats&) = delete;
  RequestStats& operator=(const RequestStats&) = delete;

  void Record(RouteClass c, int status, Duration elapsed);
  [[nodiscard]] Snapshot Read() const;

  // The forwarding layer's own 413 and 502 answers.
  net::ProxyStats proxy;

 private:
  struct Shard {
    Shard();
    std::array<std::array<std::atomic<std::uint64_t>, kStatusSlots>, kRouteClasses> byStatus{};
    std::array<Histogram, kRouteClasses> durations;
  };
  Sharded<Shard> shards_;
};

}  // namespace velmo::gateway
