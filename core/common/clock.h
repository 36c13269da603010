#pragma once
// Time as the rest of the system sees it, passed in so that time rules (inactivity lock,
// expiry, clock drift) are tested without sleeping.
//   Clock            - wall-clock time, milliseconds since the Unix epoch
//   MonotonicClock   - a steady clock for idle-time measurement (nanoseconds, arbitrary origin)
// `system_clock()` and `steady_clock()` are the real ones; `ManualClock` is a clock the
// caller sets and advances (test support, but also usable wherever a fixed time is wanted).
// The real clocks are thread-safe; ManualClock is thread-safe for reads and writes.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kitewharf {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::int64_t now_ms() const = 0;
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual std::chrono::nanoseconds now() const = 0;
};

Clock& system_clock();
MonotonicClock& steady_clock();

class ManualClock final : public Clock, public MonotonicClock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) : ns_(start_ms * 1'000'000) {}
  [[nodiscard]] std::int64_t now_ms() const override { return ns_.load() / 1'000'000; }
  [[nodiscard]] std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
  void set_ms(std::int64_t ms) { ns_.store(ms * 1'000'000); }
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }
  void advance_ms(std::int64_t ms) { ns_.fetch_add(ms * 1'000'000); }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace kitewharf
