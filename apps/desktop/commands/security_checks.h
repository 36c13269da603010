#pragma once
// The password review commands.
//
//   run_audit [sync, require_session, lock held throughout]  AuditReport: every live entry's
//     password assessed, reuse groups, score = round(good / n * 100) with n the entries with
//     a password and good = n - weak - reused floored at 0 (100 when n is 0)
//   run_security_checks(thresholdDays? = 90, includeBreach? = false) [async]
//     SecurityCheckReport: entries whose password is at least thresholdDays old and, on
//     request, the breach range check of every distinct password. The session lock is held
//     only to capture (vault id, folder, clear key) and to re-check the session at the end;
//     the work runs on the blocking pool over a second vault instance opened with the key.
// Failure texts: "lock: {}", the require_session text, "list: {}", "open vault for security
// check: {}", "vault context changed during security check; retry", "stale check failed:
// {}", "list entries failed: {}", "task join error: {}". Failed breach queries and the time
// budget never fail the command; the report's breach members show them.

#include "apps/desktop/commands/dispatcher.h"
#include "core/audit/breach_check.h"
#include "core/audit/range_client.h"

namespace kitewharf::app {

struct SecurityCheckPlaces {
  audit::BreachService breach;      // the public range service by default
  audit::BreachCheckConfig config;  // 4 workers, 90 s budget, 5 s connect, 10 s request
};

void add_security_check_commands(Dispatcher& dispatcher, SecurityCheckPlaces places);

}  // namespace kitewharf::app
