/*
 * Reads filtered audit rows from the database and turns lists of entries into export text.
 * query_audit_entries runs one fixed SQL statement with the filters bound as parameters and lets
 * audit_entry_from_row decode the rows. render_audit_export works on such a list without the
 * database: the CSV branch goes through text rows, the JSON branch through one object per entry.
 * The SQL column list, the CSV header and the field array keep the same order of 14 columns and
 * have to change together.
 */
#include "core/agent/audit_query.h"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agent/audit_log.h"
#include "core/crypto/hex.h"
#include "core/import/csv.h"

namespace kitewharf::agent {
namespace {

// A filter bound as NULL makes its condition true for every row. A given entry_id also drops rows
// whose entry_id is NULL, since comparing with NULL is never true. Timestamps compare as signed
// numbers, so a stored -1, exported as 18446744073709551615, sorts after the positive ones here.
constexpr std::string_view kQuerySql =
    "SELECT id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, "
    "approval_method,\n"
    "       approved_by, result, process_info, ip_source, prev_hash\n"
    "FROM agent_audit_log\n"
    "WHERE (?1 IS NULL OR agent_id = ?1)\n"
    "  AND (?2 IS NULL OR entry_id = ?2)\n"
    "  AND (?3 IS NULL OR timestamp >= ?3)\n"
    "  AND (?4 IS NULL OR timestamp <= ?4)\n"
    "ORDER BY timestamp DESC LIMIT ?5";

constexpr std::string_view kCsvHeader =
    "id,timestamp,agent_id,session_id,action,entry_id,fields_accessed,purpose,approval_method,approved_by,"
    "result,process_info,ip_source,prev_hash\n";

Status bind_optional_id(store::Statement& stmt, int index, const std::optional<Uuid>& id) {
  if (!id) return stmt.bind_null(index);
  return stmt.bind_text(index, id->to_string());
}

Status bind_optional_int(store::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  if (!value) return stmt.bind_null(index);
  return stmt.bind_int64(index, *value);
}

// The text of an optional value, or the empty text (a view into `text`).
std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

nlohmann::ordered_json audit_entry_export_json(const AuditEntry& entry) {
  nlohmann::ordered_json object = records::write_json_record(kAuditEntryRecord, entry);
  // Assigning to an existing key of an ordered_json replaces the value and keeps its place. Both
  // arms need the same type, so null is wrapped too.
  object["prev_hash"] = entry.prev_hash ? nlohmann::ordered_json(crypto::hex_lower(*entry.prev_hash))
                                        : nlohmann::ordered_json(nullptr);
  return object;
}

Result<std::vector<AuditEntry>> query_audit_entries(store::Database& db, const AuditQuery& query) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kQuerySql));
  KW_TRY(bind_optional_id(stmt, 1, query.agent_id));
  KW_TRY(bind_optional_id(stmt, 2, query.entry_id));
  KW_TRY(bind_optional_int(stmt, 3, query.since));
  KW_TRY(bind_optional_int(stmt, 4, query.until));
  KW_TRY(stmt.bind_int64(5, query.limit));
  std::vector<AuditEntry> rows;
  while (true) {
    // An error from the step or from decoding returns at once, and the rows gathered so far are
    // dropped with it.
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(AuditEntry entry, audit_entry_from_row(stmt));
    rows.push_back(std::move(entry));
  }
  return rows;
}

std::vector<AuditExportRow> audit_entries_to_text_rows(std::span<const AuditEntry> entries) {
  std::vector<AuditExportRow> rows;
  rows.reserve(entries.size());
  for (const AuditEntry& e : entries) {
    AuditExportRow row;
    row.id = e.id.to_string();
    row.timestamp = e.timestamp;
    row.agent_id = e.agent_id.to_string();
    row.session_id = e.session_id.to_string();
    row.action = e.action;
    if (e.entry_id) row.entry_id = e.entry_id->to_string();
    row.fields_accessed = e.fields_accessed;
    row.purpose = e.purpose;
    row.approval_method = e.approval_method;
    row.approved_by = e.approved_by;
    row.result = e.result;
    row.process_info = e.process_info;
    row.ip_source = e.ip_source;
    // A present but empty value gives empty text here, not an absent field; in CSV the two then
    // look the same.
    if (e.prev_hash) row.prev_hash = crypto::hex_lower(*e.prev_hash);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> csv_quote_fields(std::span<const std::string> fields) {
  std::vector<std::string> quoted;
  quoted.reserve(fields.size());
  for (const std::string& field : fields) {
    std::string out;
    import::append_csv_field(out, field);
    quoted.push_back(std::move(out));
  }
  return quoted;
}

Result<std::string> render_audit_export(std::span<const AuditEntry> entries, AuditExportFormat format) {
  if (format == AuditExportFormat::Csv) {
    const std::vector<AuditExportRow> rows = audit_entries_to_text_rows(entries);
    std::string out(kCsvHeader);
    for (const AuditExportRow& row : rows) {
      // The array below holds views, so this string and row must stay alive until the record is
      // appended.
      const std::string timestamp = std::to_string(row.timestamp);
      // With fewer than 14 entries this would still compile and leave empty cells at the end, so a
      // new column needs both the size and the entry.
      const std::array<std::string_view, 14> fields = {
          row.id,
          timestamp,
          row.agent_id,
          row.session_id,
          row.action,
          text_or_empty(row.entry_id),
          text_or_empty(row.fields_accessed),
          text_or_empty(row.purpose),
          text_or_empty(row.approval_method),
          text_or_empty(row.approved_by),
          text_or_empty(row.result),
          text_or_empty(row.process_info),
          text_or_empty(row.ip_source),
          text_or_empty(row.prev_hash),
      };
      import::append_csv_record(out, fields);
    }
    return out;
  }

  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const AuditEntry& entry : entries) array.push_back(audit_entry_export_json(entry));
  // dump checks that texts are UTF-8 and throws when one is not; the catch turns that into an
  // error value.
  try {
    return array.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(VaultError::serialization(std::string("audit export json: ") + e.what()));
  }
}

}  // namespace kitewharf::agent
