#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/Clock.h"
#include "base/Sharded.h"

namespace velmo::net {

// Whether an upstream is in use: the exchanges with it under way (requests,
// streams, tunnels) and when the last one ended. Counted per thread, since
// every proxied request passes here: a begin and an end cost a relaxed add on
// the thread's own cache line and one clock reading. Readers (the idle reaper,
// a status) fold the shards.
class UseMeter {
 public:
  explicit UseMeter(Clock& clock) : clock_(clock) {}
  UseMeter(const UseMeter&) = delete;
  UseMeter& operator=(const UseMeter&) = delete;

  void Begin();
  void End();
  // Exchanges under way now.
  [[nodiscard]] std::int64_t Open() const;
  // When the latest exchange ended; nullopt before any did.
  [[nodiscard]] std::optional<MonoTime> LastEnd() const;

  // Begin in its constructor, End in its destructor.
  class Scope {
   public:
    explicit Scope(UseMeter& m) : m_(m) { m_.Begin(); }
    ~Scope() { m_.End(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    UseMeter& m_;
  };

 private:
  struct Slot {
    std::atomic<std::int64_t> open{0};
    std::atomic<std::int64_t> lastEnd{kNever};  // MonoTime ticks
  };
  static constexpr std::int64_t kNever = INT64_MIN;

  Clock& clock_;
  Sharded<Slot> slots_;
};

}  // namespace velmo::net
