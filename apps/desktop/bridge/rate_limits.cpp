/*
 * Keeps a sliding-window count per limited method: check drops aged times from the front of the
 * method's queue, then records the new time or returns a refusal.
 */
#include "apps/desktop/bridge/rate_limits.h"

namespace kitewharf::bridge {

// check takes its limits from queues_, not from here, so a changed number has to be changed in
// both.
std::optional<std::size_t> rate_limit_of(std::string_view method) {
  if (method == "get_totp" || method == "get_entry") return 120;
  if (method == "save_credentials") return 30;
  if (method == "consume_browser_fill_ticket") return 240;
  return std::nullopt;
}

std::optional<std::string> RpcRateLimits::check(std::string_view method) {
  Queue* queue = nullptr;
  for (auto& q : queues_) {
    if (q.method == method) queue = &q;
  }
  if (queue == nullptr) return std::nullopt;
  const std::int64_t read = clock_.now_ms();
  const std::uint64_t now = read < 0 ? 0 : static_cast<std::uint64_t>(read);
  // Clamped because the subtraction is unsigned: at now 5,000 it would wrap to a huge cutoff.
  const std::uint64_t cutoff = now < kRateWindowMs ? 0 : now - kRateWindowMs;
  const std::lock_guard lock(mutex_);
  while (!queue->admitted.empty() && queue->admitted.front() < cutoff) queue->admitted.pop_front();
  if (queue->admitted.size() < queue->limit) {
    queue->admitted.push_back(now);
    return std::nullopt;
  }
  return "rate limit exceeded for method '" + std::string(method) + "' (max " + std::to_string(queue->limit) +
         "/60s)";
}

RpcRateLimits& RpcRateLimits::process() {
  static RpcRateLimits limits(system_clock());
  return limits;
}

}  // namespace kitewharf::bridge
