#pragma once
// The breach check: which entries use a password that the breach range service
// (range_client.h) knows from public breaches. Each distinct password is looked up once, by
// up to 16 worker threads, within an overall time budget; a partial result says how far the
// check got. One call is one check: threads, queue and clients live only during the call.
//
//   1. Group the candidates that have a password by exact password bytes (as the audit does);
//      `total_count` = number of groups. None: complete, all counts 0, no request.
//   2. `budget` zero: "HIBP check timed out before starting", nothing checked, not complete.
//   3. Time-outs of 1 ms or less are raised to 1 ms; the client's connection time-out is the
//      smaller of the two, its per-request time-out the request time-out. Deadline = the
//      monotonic clock now + `budget` (now + 300 s when that cannot be represented).
//   4. min(total_count, max(workers, 1), 16) threads share one FIFO queue of jobs (one per
//      group). Each builds its own client, then repeats: stop at the deadline; stop when less
//      than one request time-out is left (no request could outlive the budget); take a job
//      (stop when none is left); look it up; report.
//   5. A count above 0 gives one `BreachedEntry` per member of the job, in candidate order;
//      `breached` is in the order the lookups finished.
//   6. `error`: the first failed lookup's text; else, when not every password was looked up,
//      "HIBP check timed out after checking {checked} of {total} unique passwords"; else none.
//      `complete` = no lookup failed and every password was looked up.
// When no worker thread can be started, the one worker runs on the calling thread.
//
// Never fails as a whole: every problem is reported inside the outcome. Thread-safety: any
// thread may call it; calls share nothing. The monotonic clock is passed in (the deadline
// rules are measured on it; the HTTP client's own time-outs run on real time).
// Secrets: passwords are read from the candidates (which must outlive the call) and never
// copied, logged or put in the outcome; only the 5-digit digest prefix leaves the machine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/audit/password_audit.h"
#include "core/audit/range_client.h"
#include "core/common/clock.h"
#include "core/common/uuid.h"

namespace kitewharf::audit {

inline constexpr std::uint64_t kMaxBreachWorkers = 16;

struct BreachCheckConfig {
  std::uint64_t workers = 4;
  std::chrono::nanoseconds budget = std::chrono::seconds(90);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
};

struct BreachedEntry {
  Uuid id{};
  std::string title;
  std::uint64_t breach_count = 0;
  friend bool operator==(const BreachedEntry&, const BreachedEntry&) = default;
};

struct BreachCheckOutcome {
  std::vector<BreachedEntry> breached;
  std::optional<std::string> error;
  std::uint64_t checked_count = 0;
  std::uint64_t failed_count = 0;
  std::uint64_t total_count = 0;
  bool complete = false;
};

[[nodiscard]] BreachCheckOutcome check_breached_passwords(const std::vector<AuditCandidate>& candidates,
                                                          const BreachCheckConfig& config,
                                                          const BreachService& service = {},
                                                          const MonotonicClock& clock = steady_clock());

}  // namespace kitewharf::audit
