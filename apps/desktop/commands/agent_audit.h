#pragma once
// The agent audit commands: the filtered audit list, its file export and the alert scan.
//
// Commands (kind and arguments: catalogue.cpp; all pass `require_session` and hold the session
// lock for their whole run):
//   query_agent_audit(agent?, entry?, sinceHours?, limit? = 200)    [AgentAuditRow], newest first
//   export_agent_audit(outputPath, format, agent?, entry?, sinceHours?, limit? = 2000)
//                                                                   number of rows written
//   list_agent_audit_alerts(lastHours? = 24, limit? = 50)           [AgentAuditAlert], newest first
// Filters: `agent` and `entry` are trimmed; blank means no filter, a UUID text is used as it is
// (unchecked), anything else is looked up: the agent by name (case-insensitive, newest first;
// the vault key is unmasked for the sealed names and wiped afterwards), the entry by a title
// containing the text (ASCII case-insensitive; exactly one live entry must match). A limit of
// 0 counts as 1 and 0 hours as 1 hour; the since bound saturates at 0.
// Alerts: window max(lastHours, 1) h ending now (saturating), read bursts 20 in 300 s, delete
// bursts 8 in 300 s, scan limit max(limit × 200, 2000) (saturating).
// Failure texts: "lock: {}", the require_session text, "resolve agent: {}", "agent not found:
// {}", "list entries: {}", "entry not found: {}", "entry filter is ambiguous ({} matches).
// Please use entry UUID.", "query agent audit: {}", "invalid format: {} (valid: json, csv)",
// "query for export: {}", "render audit export: {}", "write export file: {}", "clock: {}",
// "agent audit alerts: {}".

#include <filesystem>
#include <optional>

#include "apps/desktop/commands/dispatcher.h"

namespace kitewharf::app {

// `pending_writes`: the record of writes under way that the export enters (pending_writes.h),
// so that what a killed export leaves goes at the next program start; nullopt: none.
void add_agent_audit_commands(Dispatcher& dispatcher,
                              std::optional<std::filesystem::path> pending_writes = std::nullopt);

}  // namespace kitewharf::app
