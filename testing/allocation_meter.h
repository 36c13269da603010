#pragma once
// Test support: counts the heap bytes a thread holds. The test binary replaces the global
// operator new and delete; every allocation made on a thread while a meter is attached to it
// is charged to that meter until it is freed (on whichever thread). A host running on its
// own HostThread with a meter attached is thus measured exactly: every buffer, frame, stream
// record and coroutine frame it keeps, independent of the allocator's or the sanitizer's own
// overheads (which make the process's RSS useless as a bound under AddressSanitizer).
//
// Thread-safe: the counters are atomic.

#include <atomic>
#include <cstdint>

namespace kitewharf::testing {

class AllocationMeter {
 public:
  // Charges the calling thread's later allocations to `meter` (nullptr: to none).
  static void attach_current_thread(AllocationMeter* meter);

  [[nodiscard]] std::int64_t live() const { return live_.load(); }
  [[nodiscard]] std::int64_t peak() const { return peak_.load(); }
  // Starts a new peak from the bytes live now.
  void reset_peak() { peak_.store(live_.load()); }

  void charge(std::int64_t bytes);

 private:
  std::atomic<std::int64_t> live_{0};
  std::atomic<std::int64_t> peak_{0};
};

}  // namespace kitewharf::testing
