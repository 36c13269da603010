/*
 * Backs the two clock interfaces with the standard library's system and steady clocks, each handed
 * out as one process-wide object.
 */
#include "core/common/clock.h"

namespace kitewharf {
namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

class SteadyClock final : public MonotonicClock {
 public:
  [[nodiscard]] std::chrono::nanoseconds now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call, so other static initialisers may use it.
  static SystemClock clock;
  return clock;
}

MonotonicClock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace kitewharf
