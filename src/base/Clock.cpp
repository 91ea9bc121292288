/*
 * Backs the Clock interface with the standard steady and system clocks, through one stateless
 * object that callers of SystemClock share.
 */
#include "base/Clock.h"

#include <thread>

namespace velmo {

namespace {

class realClock final : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  void SleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& SystemClock() {
  static realClock clock;
  return clock;
}

}  // namespace velmo
