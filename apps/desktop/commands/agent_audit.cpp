/*
 * Registers three commands over the agent audit log: one lists rows, one exports them to a file
 * and one reports alerts. Each reads its arguments first, so a malformed one is answered before
 * the session is touched, and then works inside with_guarded_session. The list and the export
 * share read_filter_args and build_query, which turn names, hours and limits into one AuditQuery;
 * they pass in different default limits. The alerts command builds its own query around the
 * current time.
 */
#include "apps/desktop/commands/agent_audit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/file_write.h"
#include "apps/desktop/commands/session_rules.h"
#include "core/agent/audit_alerts.h"
#include "core/agent/audit_query.h"
#include "core/agent/identity.h"
#include "core/common/text.h"
#include "core/common/uuid_text.h"
#include "core/crdt/entry_merge.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"

namespace kitewharf::app {
namespace {

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Caps at the largest value instead of wrapping, since hours and limits come from the caller; the
// division finds an overflow before it can happen.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

// A clock before 1970 counts as 0 here, because the cast would turn a negative time into a huge
// one.
std::uint64_t now_ms_clamped(const vault::Vault& v) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(v.services.clock->now_ms(), 0));
}

// now − max(hours, 1) h; 0 when the product overflows or the difference would be negative.
std::int64_t hours_ago_ms(std::uint64_t now, std::uint64_t hours) {
  const std::uint64_t h = std::max<std::uint64_t>(hours, 1);
  if (h > kU64Max / kHourMs) return 0;
  const std::uint64_t span = h * kHourMs;
  // With now at 7,200,000, one hour gives 3,600,000 and three hours give 0, so an over-long span
  // reaches back to the epoch rather than wrapping.
  if (span > now) return 0;
  return static_cast<std::int64_t>(std::min(now - span, kInt64Max));
}

using Filter = tl::expected<std::optional<Uuid>, std::string>;

// nullopt means no filter, for an absent or blank argument. Text that parses as a UUID is used
// without a lookup, so an unknown id gives no error here; other text must be an agent's name.
Filter resolve_agent_filter(session::VaultSession& s, const std::optional<std::string>& agent) {
  if (!agent) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*agent);
  if (trimmed.empty()) return std::nullopt;
  if (auto id = parse_uuid_text(trimmed)) return *id;
  std::array<std::uint8_t, 32> key{};
  // Only the lookup by name needs the clear key. It is wiped as soon as the call returns, ahead of
  // both error returns below.
  crypto::unmask_vault_key(s.vault().key, key);
  auto found = agent::find_agent_by_name(s.vault().db, key, trimmed);
  crypto::secure_zero(key.data(), key.size());
  if (!found) return tl::unexpected("resolve agent: " + format_vault_error(found.error()));
  if (!*found) return tl::unexpected("agent not found: " + std::string(trimmed));
  return (*found)->agent_id;
}

// A UUID is taken as it is, so it can also name an entry that is no longer live. Other text is
// sought within the titles of live entries, ignoring ASCII case, and must match exactly one.
Filter resolve_entry_filter(session::VaultSession& s, const std::optional<std::string>& entry) {
  if (!entry) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*entry);
  if (trimmed.empty()) return std::nullopt;
  if (auto id = parse_uuid_text(trimmed)) return *id;
  auto ids = vault::list_live_entry_ids(s.vault());
  if (!ids) return tl::unexpected("list entries: " + format_vault_error(ids.error()));
  const std::string needle = ascii_lower(trimmed);
  std::vector<Uuid> matches;
  for (const Uuid& id : *ids) {
    auto content = vault::get_entry_content(s.vault(), id);
    // An entry that can't be read or has no content is passed over, so it neither matches nor
    // fails the search.
    if (!content || !*content) continue;
    const auto title = crdt::entry_field_str(**content, "title");
    if (title && ascii_lower(*title).find(needle) != std::string::npos) matches.push_back(id);
  }
  if (matches.empty()) return tl::unexpected("entry not found: " + std::string(trimmed));
  // Picking one could show the wrong entry's rows: "mail" fits both "Mail" and "Webmail", so the
  // answer is an error giving the count, 2.
  if (matches.size() > 1)
    return tl::unexpected("entry filter is ambiguous (" + std::to_string(matches.size()) +
                          " matches). Please use entry UUID.");
  return matches.front();
}

// One row of the audit list: the export's object of the entry without `ip_source`.
Json agent_audit_row(const agent::AuditEntry& e) {
  Json row = agent::audit_entry_export_json(e);
  row.erase("ip_source");
  return row;
}

// The filters shared by the list and the export.
struct AuditFilterArgs {
  std::optional<std::string> agent;
  std::optional<std::string> entry;
  std::optional<std::uint64_t> since_hours;
  std::optional<std::uint64_t> limit;
};

// Reads the four arguments in turn and stops at the first that fails. It needs no session; names
// are resolved later, in build_query.
tl::expected<AuditFilterArgs, std::string> read_filter_args(const CommandInput& in) {
  AuditFilterArgs out;
  auto agent = in.args.optional_text("agent");
  if (!agent) return tl::unexpected(agent.error());
  auto entry = in.args.optional_text("entry");
  if (!entry) return tl::unexpected(entry.error());
  auto since = in.args.optional_u64("sinceHours");
  if (!since) return tl::unexpected(since.error());
  auto limit = in.args.optional_u64("limit");
  if (!limit) return tl::unexpected(limit.error());
  return AuditFilterArgs{*agent, *entry, *since, *limit};
}

// Must run inside the session, as names are resolved against the vault. The agent comes before the
// entry, so with both wrong the agent's error is returned.
tl::expected<agent::AuditQuery, std::string> build_query(session::VaultSession& s,
                                                         const AuditFilterArgs& args,
                                                         std::uint64_t default_limit) {
  auto agent_id = resolve_agent_filter(s, args.agent);
  if (!agent_id) return tl::unexpected(agent_id.error());
  auto entry_id = resolve_entry_filter(s, args.entry);
  if (!entry_id) return tl::unexpected(entry_id.error());
  agent::AuditQuery query;
  query.agent_id = *agent_id;
  query.entry_id = *entry_id;
  if (args.since_hours) query.since = hours_ago_ms(now_ms_clamped(s.vault()), *args.since_hours);
  // An explicit 0 becomes 1, and the cap below keeps the cast to a signed limit from turning
  // negative.
  const std::uint64_t limit = args.limit ? std::max<std::uint64_t>(*args.limit, 1) : default_limit;
  query.limit = static_cast<std::int64_t>(std::min(limit, kInt64Max));
  return query;
}

// Creates or replaces the file, owner-only and atomically, never over one of the vault's own
// files (file_write.h); the system's error text on failure.
std::optional<std::string> write_whole_file(const std::string& path, std::string_view text,
                                            const VaultFileIds& vault_files,
                                            const std::optional<std::filesystem::path>& pending_writes) {
  return write_private_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                            vault_files, pending_writes);
}

}  // namespace

// The handlers run after this function has returned, so pending_writes is captured by value.
void add_agent_audit_commands(Dispatcher& dispatcher, std::optional<std::filesystem::path> pending_writes) {
  add_catalogue_command(dispatcher, "query_agent_audit", [](const CommandInput& in) -> CommandOutcome {
    auto args = read_filter_args(in);
    if (!args) return argument_failure(args.error());
    return with_guarded_session(in.state.session, [&](session::VaultSession& s) -> CommandOutcome {
      auto query = build_query(s, *args, 200);
      if (!query) return string_error(query.error());
      auto rows = agent::query_audit_entries(s.vault().db, *query);
      if (!rows) return string_error("query agent audit: " + format_vault_error(rows.error()));
      Json out = Json::array();
      for (const agent::AuditEntry& e : *rows) out.push_back(agent_audit_row(e));
      return out;
    });
  });

  add_catalogue_command(
      dispatcher, "export_agent_audit", [pending_writes](const CommandInput& in) -> CommandOutcome {
        auto output_path = in.args.text("outputPath");
        if (!output_path) return argument_failure(output_path.error());
        auto format_text = in.args.text("format");
        if (!format_text) return argument_failure(format_text.error());
        auto args = read_filter_args(in);
        if (!args) return argument_failure(args.error());
        return with_guarded_session(in.state.session, [&](session::VaultSession& s) -> CommandOutcome {
          // Judged inside the session callback, so the session guard comes before an "invalid
          // format" answer. Trimming and lower-casing let " CSV " count as csv.
          const std::string format = ascii_lower(trim_unicode_whitespace(*format_text));
          agent::AuditExportFormat chosen{};
          if (format == "json") {
            chosen = agent::AuditExportFormat::Json;
          } else if (format == "csv") {
            chosen = agent::AuditExportFormat::Csv;
          } else {
            return string_error("invalid format: " + format + " (valid: json, csv)");
          }
          auto query = build_query(s, *args, 2000);
          if (!query) return string_error(query.error());
          auto rows = agent::query_audit_entries(s.vault().db, *query);
          if (!rows) return string_error("query for export: " + format_vault_error(rows.error()));
          // The whole text is rendered before the file is touched, so a failed query or rendering
          // leaves a file already at that path as it was.
          auto text = agent::render_audit_export(*rows, chosen);
          if (!text) return string_error("render audit export: " + format_vault_error(text.error()));
          if (auto failed = write_whole_file(*output_path, *text, vault_file_ids(s.vault()), pending_writes))
            return string_error("write export file: " + *failed);
          return Json(static_cast<std::uint64_t>(rows->size()));
        });
      });

  add_catalogue_command(dispatcher, "list_agent_audit_alerts", [](const CommandInput& in) -> CommandOutcome {
    auto last_hours = in.args.optional_u64("lastHours");
    if (!last_hours) return argument_failure(last_hours.error());
    auto limit_arg = in.args.optional_u64("limit");
    if (!limit_arg) return argument_failure(limit_arg.error());
    return with_guarded_session(in.state.session, [&](session::VaultSession& s) -> CommandOutcome {
      const std::int64_t now_signed = s.vault().services.clock->now_ms();
      // Unlike build_query, this refuses a negative clock instead of counting it as 0, as both
      // ends of the window depend on now.
      if (now_signed < 0) return string_error("clock: system time is before the Unix epoch");
      const auto now = static_cast<std::uint64_t>(now_signed);
      // Absent means 24 hours, and 0 counts as 1. A saturated product is larger than now, so since
      // becomes 0 below.
      const std::uint64_t window =
          *last_hours ? saturating_mul(std::max<std::uint64_t>(**last_hours, 1), kHourMs) : 24 * kHourMs;
      const std::uint64_t limit = *limit_arg ? std::max<std::uint64_t>(**limit_arg, 1) : 50;
      agent::AuditAlertQuery query;
      query.since = window > now ? 0 : now - window;
      query.until = now;
      // The burst thresholds are fixed here, not set by the caller; 300,000 ms is five minutes.
      query.burst_read_count = 20;
      query.burst_read_window_ms = 300'000;
      query.burst_delete_count = 8;
      query.burst_delete_window_ms = 300'000;
      query.limit = limit;
      // The scan limit grows with the number of alerts asked for: the default 50 gives 10,000,
      // while 5 gives 1,000 and is raised to 2,000.
      query.scan_limit = std::max<std::uint64_t>(saturating_mul(limit, 200), 2000);
      auto alerts = agent::detect_audit_anomalies(s.vault().db, query);
      if (!alerts) return string_error("agent audit alerts: " + format_vault_error(alerts.error()));
      Json out = Json::array();
      for (const agent::AgentAuditAlert& alert : *alerts)
        out.push_back(Json(agent::agent_audit_alert_json(alert)));
      return out;
    });
  });
}

}  // namespace kitewharf::app
