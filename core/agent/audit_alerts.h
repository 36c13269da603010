#pragma once
// Alerts on the agent audit log: a scan of one time window that reports suspicious agent
// behaviour, newest first. Nothing is stored.
//
// Row classes (byte comparisons, case-sensitive):
//   sensitive read  action "get", "read", "vault_totp", "vault_inject" or "vault_get_credential"
//   delete action   action "delete", "recover" or "purge"
//   failed row      result present and exactly "error"; counts for neither reads nor deletes
//
// The four rules:
//   "burst_read" (high)        per agent, the first moment its not-failed sensitive reads
//                              reach max(burst_read_count, 1) within a span of at most
//                              burst_read_window_ms; at most one alert per agent. Message
//                              "agent {id} performed {n} sensitive reads within {s} seconds".
//   "burst_delete" (high)      the same over the not-failed delete actions of every agent;
//                              at most one alert. Message "{n} delete/recover/purge actions
//                              within {s} seconds"; no agent id.
//   "off_hours_access" (medium) a not-failed sensitive read whose UTC hour (from the
//                              timestamp alone; the local time zone plays no part) is below 8
//                              or 20 and above. Message "sensitive access occurred at {HH}:00
//                              UTC (outside 08:00-20:00)"; agent, entry and event ids of the row.
//   "first_time_entry_access" (medium) an (agent, entry) pair whose earliest row of the whole
//                              table, of any action or result, lies inside the window.
//                              Message "agent accessed an entry it had never accessed before".
// {s} is the window in whole seconds (remainder dropped). Bursts use the timestamp of the
// row that completed them; a span of exactly the window still counts.
//
// Bounded work: the off-hours walk and the first-access loop stop once 3 × limit alerts
// exist (never early when 3 × limit does not fit in 64 bits).
//
// Thread-safety: runs on the caller's connection (the caller holds the session lock). Secrets:
// none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::agent {

struct AuditAlertQuery {
  std::uint64_t since = 0;                   // window start, ms, inclusive
  std::uint64_t until = 0;                   // window end, ms, inclusive
  std::uint64_t burst_read_count = 0;        // 0 counts as 1
  std::uint64_t burst_read_window_ms = 0;    // longest span of a read burst
  std::uint64_t burst_delete_count = 0;      // 0 counts as 1
  std::uint64_t burst_delete_window_ms = 0;  // longest span of a delete burst
  std::uint64_t limit = 0;                   // most alerts returned
  std::uint64_t scan_limit = 0;              // most audit rows read from the window
};

struct AgentAuditAlert {
  std::string code;      // "burst_read", "burst_delete", "off_hours_access", "first_time_entry_access"
  std::string severity;  // "high" or "medium"
  std::string message;
  std::uint64_t timestamp = 0;   // ms the alert refers to
  std::optional<Uuid> agent_id;  // the agent concerned
  std::optional<Uuid> entry_id;  // the vault entry concerned
  std::optional<Uuid> event_id;  // the audit row that raised it

  friend bool operator==(const AgentAuditAlert&, const AgentAuditAlert&) = default;
};

// The alerts of the window [since, until], newest first (equal timestamps in the order the
// rules above produced them: read bursts by agent id, the delete burst, off-hours reads in time
// order, first accesses in the order the grouped query returns them),
// at most `limit`. until < since gives an empty list without touching the database. The
// window is read with `query_audit_entries` (the newest scan_limit rows; bounds and scan
// limit above the largest signed 64-bit value are taken as that value). Errors: Database
// ("database error: {}") from the window query or the first-access query (failed statement,
// a column of the wrong storage class); no partial list.
[[nodiscard]] Result<std::vector<AgentAuditAlert>> detect_audit_anomalies(store::Database& db,
                                                                          const AuditAlertQuery& query);

// True for the five sensitive read actions above, false for every other text.
[[nodiscard]] bool is_sensitive_read_action(std::string_view action);

// The alert as the alert command answers it: keys code, severity, message, timestamp,
// agent_id, entry_id, event_id in that order; timestamp a number; each id hyphenated
// lower-case text or null.
[[nodiscard]] nlohmann::ordered_json agent_audit_alert_json(const AgentAuditAlert& alert);

}  // namespace kitewharf::agent
