#include "core/audit/breach_check.h"
#include "core/crypto/crash_wipe.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kitewharf::audit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kUnrepresentableBudget = std::chrono::seconds(300);

// One distinct password and the entries that use it, in candidate order.
struct BreachJob {
  std::string_view password;
  std::vector<ReusedEntry> members;
};

struct JobResult {
  const BreachJob* job = nullptr;
  LookupResult<std::uint64_t> count;
};

// What the workers share: the job queue and the finished results, each behind its own mutex
// held only for one take or one append.
class WorkBoard {
 public:
  explicit WorkBoard(std::vector<BreachJob>& jobs) {
    for (auto& job : jobs) queue_.push_back(&job);
  }

  const BreachJob* take() {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return nullptr;
    const BreachJob* job = queue_.front();
    queue_.pop_front();
    return job;
  }

  void report(const BreachJob* job, LookupResult<std::uint64_t> count) {
    std::lock_guard lock(results_mutex_);
    results_.push_back(JobResult{job, std::move(count)});
  }

  // Only once every worker has ended.
  [[nodiscard]] std::vector<JobResult>& results() { return results_; }

 private:
  std::mutex queue_mutex_;
  std::deque<const BreachJob*> queue_;
  std::mutex results_mutex_;
  std::vector<JobResult> results_;
};

struct WorkerSettings {
  const BreachService* service = nullptr;
  const MonotonicClock* clock = nullptr;
  milliseconds connect_timeout{1};
  milliseconds request_timeout{1};
  nanoseconds deadline{};
};

// Whole milliseconds of at least 1, never below the given duration.
milliseconds raised_to_1ms(nanoseconds d) {
  if (d <= milliseconds(1)) return milliseconds(1);
  return std::chrono::ceil<milliseconds>(d);
}

void hibp_worker(const WorkerSettings& settings, WorkBoard& board) {
  auto client = RangeClient::create(*settings.service, settings.connect_timeout, settings.request_timeout);
  for (;;) {
    const nanoseconds now = settings.clock->now();
    if (now >= settings.deadline) return;
    if (settings.deadline - now < settings.request_timeout) return;
    const BreachJob* job = board.take();
    if (job == nullptr) return;
    // A client that could not be made fails each job it takes, so that the outcome says why.
    board.report(job, client ? hibp_range_count(*client, job->password)
                             : LookupResult<std::uint64_t>(tl::unexpected(client.error())));
  }
}

}  // namespace

BreachCheckOutcome check_breached_passwords(const std::vector<AuditCandidate>& candidates,
                                            const BreachCheckConfig& config, const BreachService& service,
                                            const MonotonicClock& clock) {
  std::vector<BreachJob> jobs;
  {
    std::unordered_map<std::string_view, std::size_t> job_of;
    for (const auto& candidate : candidates) {
      const auto password = candidate.password_text();
      if (!password) continue;
      const auto [it, inserted] = job_of.try_emplace(*password, jobs.size());
      if (inserted) jobs.push_back(BreachJob{*password, {}});
      jobs[it->second].members.push_back(ReusedEntry{candidate.id, candidate.title});
    }
  }

  BreachCheckOutcome outcome;
  outcome.total_count = jobs.size();
  if (jobs.empty()) {
    outcome.complete = true;
    return outcome;
  }
  if (config.budget <= nanoseconds::zero()) {
    outcome.error = "HIBP check timed out before starting";
    return outcome;
  }

  WorkerSettings settings;
  settings.service = &service;
  settings.clock = &clock;
  settings.request_timeout = raised_to_1ms(config.request_timeout);
  settings.connect_timeout = std::min(raised_to_1ms(config.connect_timeout), settings.request_timeout);
  const nanoseconds start = clock.now();
  // start + budget, or start + 300 s when that instant lies beyond the clock's range (and the
  // clock's last instant when even that does).
  const auto room = start > nanoseconds::zero() ? nanoseconds::max() - start : nanoseconds::max();
  settings.deadline =
      start + (config.budget <= room ? config.budget : std::min(kUnrepresentableBudget, room));

  WorkBoard board(jobs);
  const std::uint64_t count = std::min<std::uint64_t>(
      {outcome.total_count, std::max<std::uint64_t>(config.workers, 1), kMaxBreachWorkers});
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&settings, &board] {
        crypto::ensure_alternate_signal_stack();
        hibp_worker(settings, board);
      });
    } catch (const std::system_error&) {
      break;  // go on with the threads that did start
    }
  }
  if (workers.empty()) hibp_worker(settings, board);
  for (auto& worker : workers) worker.join();

  for (auto& result : board.results()) {
    if (!result.count) {
      ++outcome.failed_count;
      if (!outcome.error) outcome.error = std::move(result.count.error());
      continue;
    }
    ++outcome.checked_count;
    if (*result.count == 0) continue;
    for (const auto& member : result.job->members) {
      outcome.breached.push_back(BreachedEntry{member.id, member.title, *result.count});
    }
  }
  const bool all_looked_up = outcome.checked_count + outcome.failed_count >= outcome.total_count;
  if (!outcome.error && !all_looked_up) {
    outcome.error = "HIBP check timed out after checking " + std::to_string(outcome.checked_count) + " of " +
                    std::to_string(outcome.total_count) + " unique passwords";
  }
  outcome.complete = outcome.failed_count == 0 && all_looked_up;
  return outcome;
}

}  // namespace kitewharf::audit
