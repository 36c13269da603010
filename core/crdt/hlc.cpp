/*
 * Produces stamps for local changes and merges remote ones into the local clock. Both paths take
 * the latest wall time known and count the logical part up when the clock itself has not moved
 * past it, so each result exceeds its inputs until the range is exhausted.
 */
#include "core/crdt/hlc.h"

#include <algorithm>
#include <limits>

namespace kitewharf::crdt {
namespace {

// {wall, logical + 1}, carrying into the next millisecond instead of wrapping the counter.
Hlc count_up(std::uint64_t wall, std::uint32_t logical, const Uuid& device) {
  if (logical < std::numeric_limits<std::uint32_t>::max()) return Hlc{wall, logical + 1, device};
  if (wall < std::numeric_limits<std::uint64_t>::max()) return Hlc{wall + 1, 0, device};
  return Hlc{wall, logical, device};  // the very last stamp there is; nothing larger exists
}

}  // namespace

std::uint64_t hlc_current_ms(const Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Hlc hlc_now(const Clock& clock, const Uuid& device) { return Hlc{hlc_current_ms(clock), 0, device}; }

Hlc hlc_tick(const Clock& clock, const Hlc& previous, const Uuid& device) {
  const std::uint64_t now = hlc_current_ms(clock);
  if (now > previous.wall_time) return Hlc{now, 0, device};
  return count_up(previous.wall_time, previous.logical, device);
}

std::optional<Hlc> hlc_receive(const Clock& clock, const Hlc& local, const Hlc& remote, const Uuid& device) {
  const std::uint64_t now = hlc_current_ms(clock);
  // The sum cannot overflow, as now comes from a non-negative signed 64-bit reading. With now at
  // 1,000,000, a remote 1,300,000 passes and 1,300,001 is refused.
  if (remote.wall_time > now + kMaxClockDriftMs) return std::nullopt;

  const std::uint64_t wall = std::max({local.wall_time, now, remote.wall_time});
  const bool from_local = wall == local.wall_time;
  const bool from_remote = wall == remote.wall_time;
  // On a tie the larger counter is raised: local {100, 2} and remote {100, 5} with now at 90 give
  // {100, 6}.
  if (from_local && from_remote) return count_up(wall, std::max(local.logical, remote.logical), device);
  if (from_local) return count_up(wall, local.logical, device);
  if (from_remote) return count_up(wall, remote.logical, device);
  // The clock is ahead of both stamps, so the counter can restart at 0.
  return Hlc{wall, 0, device};
}

}  // namespace kitewharf::crdt
