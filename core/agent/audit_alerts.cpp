/*
 * Looks for suspicious patterns in the agent audit log and returns them as alerts. The rows of the
 * window are read once, sorted oldest first and handed to three detectors; a fourth runs its own
 * query over the whole table, since a window cannot show whether an access was the first. All of
 * them append to one list, whose total size decides the early stop and whose order settles ties,
 * so the order of the calls matters. The list is then sorted newest first and cut to the limit.
 */
#include "core/agent/audit_alerts.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include "core/agent/audit_log.h"
#include "core/agent/audit_query.h"
#include "core/common/ordering.h"
#include "core/store/typed_column.h"

namespace kitewharf::agent {
namespace {

// There is deliberately no time condition: with one, a pair last seen before the window would look
// new. The window is applied afterwards to each pair's earliest time.
constexpr std::string_view kFirstAccessSql =
    "SELECT agent_id, entry_id, MIN(timestamp)\n"
    "FROM agent_audit_log\n"
    "WHERE entry_id IS NOT NULL\n"
    "GROUP BY agent_id, entry_id";

constexpr std::uint64_t kSecondsPerDay = 86'400;

// Values above the signed maximum would turn negative in a plain cast. The largest unsigned value,
// for example, becomes the largest signed one and not -1, so as an end bound it still lies after
// the start.
std::int64_t clamp_to_signed(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

bool is_failed(const AuditEntry& row) { return row.result && *row.result == "error"; }

// 3 × limit, or nullopt when the product does not fit (then nothing stops early).
std::optional<std::uint64_t> early_stop_at(std::uint64_t limit) {
  // Dividing first avoids a product that wraps silently to a small number. A limit of 10 gives 30;
  // a limit of 0 gives 0, which counts as reached even with an empty list.
  if (limit > std::numeric_limits<std::uint64_t>::max() / 3) return std::nullopt;
  return limit * 3;
}

bool reached(const std::vector<AgentAuditAlert>& alerts, const std::optional<std::uint64_t>& stop_at) {
  return stop_at && alerts.size() >= *stop_at;
}

// The first burst of ascending `times`: slides a window whose span may be at most
// `window_ms` and gives (count, timestamp) of the first row at which the count reaches
// max(threshold, 1).
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_burst(const std::vector<std::uint64_t>& times,
                                                                   std::uint64_t threshold,
                                                                   std::uint64_t window_ms) {
  const std::uint64_t needed = std::max<std::uint64_t>(threshold, 1);
  // The times must ascend, or the unsigned difference below would wrap. The start cannot pass k,
  // because a row's distance to itself is 0. With times 0, 40, 70, 90, a threshold of 3 and a
  // window of 60, the row at 70 drops 0 and counts 2; the row at 90 still reaches back to 40 and
  // gives (3, 90).
  std::size_t start = 0;
  for (std::size_t k = 0; k < times.size(); ++k) {
    while (times[k] - times[start] > window_ms) ++start;
    const std::uint64_t count = k - start + 1;
    // The count grows by at most one per row, so the number returned, and shown in the message,
    // equals the needed count and not the full size of a longer burst.
    if (count >= needed) return std::make_pair(count, times[k]);
  }
  return std::nullopt;
}

std::string two_digits(std::uint64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(text.begin(), '0');
  return text;
}

// Reads a TEXT column of the grouped first-access rows as an optional UUID: another storage
// class is a database error, text that is no UUID (invalid UTF-8 included) is absent.
Result<std::optional<Uuid>> grouped_id(const store::Statement& stmt, int column, std::string_view what) {
  // Asked before the text is fetched, because SQLite leaves the type undefined once a read has
  // converted the value. A NULL is an error here as well, not an absent id.
  const int type = stmt.column_type(column);
  if (type != SQLITE_TEXT) return fail(store::column_type_error(what, column, type));
  return parse_optional_uuid(stmt.column_text(column));
}

void append_read_bursts(const std::vector<AuditEntry>& rows, const AuditAlertQuery& query,
                        std::vector<AgentAuditAlert>& alerts) {
  std::map<Uuid, std::vector<std::uint64_t>> reads_by_agent;  // agents examined in id order
  for (const AuditEntry& row : rows) {
    if (is_sensitive_read_action(row.action) && !is_failed(row)) {
      reads_by_agent[row.agent_id].push_back(row.timestamp);
    }
  }
  for (auto& [agent, times] : reads_by_agent) {
    // Sorting here secures the ascending order first_burst relies on, whatever order the rows came
    // in.
    std::sort(times.begin(), times.end());
    const auto burst = first_burst(times, query.burst_read_count, query.burst_read_window_ms);
    if (!burst) continue;
    // A burst spans several rows, so the alert names the agent but leaves the entry and event ids
    // empty.
    alerts.push_back(AgentAuditAlert{"burst_read", "high",
                                     "agent " + agent.to_string() + " performed " +
                                         std::to_string(burst->first) + " sensitive reads within " +
                                         std::to_string(query.burst_read_window_ms / 1000) + " seconds",
                                     burst->second, agent, std::nullopt, std::nullopt});
  }
}

// Unlike reads, the times of all agents go into one list, so deletes by different agents can
// complete a burst together.
void append_delete_burst(const std::vector<AuditEntry>& rows, const AuditAlertQuery& query,
                         std::vector<AgentAuditAlert>& alerts) {
  std::vector<std::uint64_t> times;
  for (const std::int64_t time : destructive_action_timestamps(rows)) {
    times.push_back(static_cast<std::uint64_t>(time));  // the same bits the row carries
  }
  // The sort has to follow the cast: a negative time comes first as a signed number but last as an
  // unsigned one, and first_burst subtracts unsigned values.
  std::sort(times.begin(), times.end());
  const auto burst = first_burst(times, query.burst_delete_count, query.burst_delete_window_ms);
  if (!burst) return;
  alerts.push_back(AgentAuditAlert{"burst_delete", "high",
                                   std::to_string(burst->first) + " delete/recover/purge actions within " +
                                       std::to_string(query.burst_delete_window_ms / 1000) + " seconds",
                                   burst->second, std::nullopt, std::nullopt, std::nullopt});
}

void append_off_hours(const std::vector<AuditEntry>& rows, const std::optional<std::uint64_t>& stop_at,
                      std::vector<AgentAuditAlert>& alerts) {
  for (const AuditEntry& row : rows) {
    if (!is_sensitive_read_action(row.action) || is_failed(row)) continue;
    // For 1700000000000 ms this is 1700000000 s, 80000 s into its UTC day, hence hour 22: outside
    // the day range and reported as 22:00. The minutes are dropped, so 19:59 still counts as hour
    // 19 and raises nothing.
    const std::uint64_t hour = ((row.timestamp / 1000) % kSecondsPerDay) / 3600;  // the UTC hour, 0..23
    if (hour < 8 || hour >= 20) {
      alerts.push_back(AgentAuditAlert{
          "off_hours_access", "medium",
          "sensitive access occurred at " + two_digits(hour) + ":00 UTC (outside 08:00-20:00)", row.timestamp,
          row.agent_id, row.entry_id, row.id});
    }
    // The size includes the burst alerts added earlier, so with a limit of 10 the walk ends at 30
    // alerts of all kinds together.
    if (reached(alerts, stop_at)) return;
  }
}

Status append_first_accesses(store::Database& db, const AuditAlertQuery& query,
                             const std::optional<std::uint64_t>& stop_at,
                             std::vector<AgentAuditAlert>& alerts) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kFirstAccessSql));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::optional<Uuid> agent_id, grouped_id(stmt, 0, "agent_audit_log.agent_id"));
    KW_TRY_ASSIGN(const std::optional<Uuid> entry_id, grouped_id(stmt, 1, "agent_audit_log.entry_id"));
    KW_TRY_ASSIGN(const std::int64_t earliest,
                  store::read_int_column(stmt, 2, "MIN(agent_audit_log.timestamp)"));
    // A negative earliest time is taken as 0, so such a pair is reported only when the window
    // starts at 0.
    const std::uint64_t first = earliest < 0 ? 0 : static_cast<std::uint64_t>(earliest);
    // A pair whose earliest row precedes the window was already known, however often it appears
    // inside.
    if (first < query.since || first > query.until) continue;
    alerts.push_back(AgentAuditAlert{"first_time_entry_access", "medium",
                                     "agent accessed an entry it had never accessed before", first, agent_id,
                                     entry_id, std::nullopt});
    if (reached(alerts, stop_at)) break;
  }
  return {};
}

nlohmann::ordered_json optional_id_json(const std::optional<Uuid>& id) {
  return id ? nlohmann::ordered_json(id->to_string()) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool is_sensitive_read_action(std::string_view action) {
  // Both the burst and the off-hours rule use this list, so adding an action here widens both.
  constexpr std::array<std::string_view, 5> kSensitive = {"get", "read", "vault_totp", "vault_inject",
                                                          "vault_get_credential"};
  return std::find(kSensitive.begin(), kSensitive.end(), action) != kSensitive.end();
}

Result<std::vector<AgentAuditAlert>> detect_audit_anomalies(store::Database& db,
                                                            const AuditAlertQuery& query) {
  std::vector<AgentAuditAlert> alerts;
  if (query.until < query.since) return alerts;

  AuditQuery window;
  window.since = clamp_to_signed(query.since);
  window.until = clamp_to_signed(query.until);
  window.limit = clamp_to_signed(query.scan_limit);
  KW_TRY_ASSIGN(std::vector<AuditEntry> rows, query_audit_entries(db, window));
  // The off-hours walk reports rows in this order, and a stable sort keeps rows with equal times
  // as the query returned them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.timestamp < b.timestamp; });

  const std::optional<std::uint64_t> stop_at = early_stop_at(query.limit);
  // The two burst rules take no stop value: the first adds at most one alert per agent and the
  // second at most one in all.
  append_read_bursts(rows, query, alerts);
  append_delete_burst(rows, query, alerts);
  append_off_hours(rows, stop_at, alerts);
  KW_TRY(append_first_accesses(db, query, stop_at, alerts));

  std::stable_sort(alerts.begin(), alerts.end(), [](const AgentAuditAlert& a, const AgentAuditAlert& b) {
    return a.timestamp > b.timestamp;
  });
  // The cut must follow the sort, so that the newest alerts are the ones kept. The cast loses
  // nothing, because the limit is below the list's size at this point.
  if (alerts.size() > query.limit) alerts.resize(static_cast<std::size_t>(query.limit));
  return alerts;
}

nlohmann::ordered_json agent_audit_alert_json(const AgentAuditAlert& alert) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = alert.code;
  out["severity"] = alert.severity;
  out["message"] = alert.message;
  out["timestamp"] = alert.timestamp;
  // An absent id is written as null, so an alert has the same seven keys whichever rule raised it.
  out["agent_id"] = optional_id_json(alert.agent_id);
  out["entry_id"] = optional_id_json(alert.entry_id);
  out["event_id"] = optional_id_json(alert.event_id);
  return out;
}

}  // namespace kitewharf::agent
