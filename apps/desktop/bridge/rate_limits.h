#pragma once
// Per-method admission limits of the bridge, shared by all connections: within any sliding
// window of 60,000 ms at most
//   get_totp 120, get_entry 120, save_credentials 30, consume_browser_fill_ticket 240
// requests are admitted; every other method is unlimited. A request is counted when admitted
// (before its method runs, whether or not the method then succeeds); a refused one is not.
// A time equal to now - 60,000 still counts. Refusal text:
//   "rate limit exceeded for method '{m}' (max {n}/60s)"
//
// Thread-safety: `check` is safe from any thread (one mutex, held only for the check itself and
// never together with the session lock). The wall clock is passed in; a reading before the
// epoch counts as 0.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/clock.h"

namespace kitewharf::bridge {

inline constexpr std::uint64_t kRateWindowMs = 60'000;

// The limit of `method`, or nullopt when it is not limited.
[[nodiscard]] std::optional<std::size_t> rate_limit_of(std::string_view method);

class RpcRateLimits {
 public:
  explicit RpcRateLimits(const Clock& clock) : clock_(clock) {}
  RpcRateLimits(const RpcRateLimits&) = delete;
  RpcRateLimits& operator=(const RpcRateLimits&) = delete;

  // Admits (and records) a request of `method`, or returns the refusal text.
  [[nodiscard]] std::optional<std::string> check(std::string_view method);

  // The process's table, on the system clock.
  [[nodiscard]] static RpcRateLimits& process();

 private:
  struct Queue {
    std::string_view method;
    std::size_t limit;
    std::deque<std::uint64_t> admitted;  // oldest first, never longer than `limit`
  };
  const Clock& clock_;
  std::mutex mutex_;
  std::array<Queue, 4> queues_{{{"get_totp", 120, {}},
                                {"get_entry", 120, {}},
                                {"save_credentials", 30, {}},
                                {"consume_browser_fill_ticket", 240, {}}}};
};

}  // namespace kitewharf::bridge
