#pragma once
// The read side of the agent audit log: filtered queries over `agent_audit_log`, newest
// first, and the two export texts (CSV and a pretty-printed JSON array) of a list of rows.
//
// Text forms shared by both exports: UUIDs as 36-character hyphenated lower-case text (the
// nil UUID all zeros), `timestamp` as unsigned decimal digits, `prev_hash` as `hex_lower` of
// its bytes (two lower-case digits per byte; a present but empty value gives the empty text).
//
// CSV: the header line "id,timestamp,agent_id,session_id,action,entry_id,fields_accessed,
// purpose,approval_method,approved_by,result,process_info,ip_source,prev_hash" (one line, no
// byte-order mark), then one line per row in list order; every line ends with one LF, no CR
// is added. An absent value is an empty field. A field holding a comma, a double quote, LF
// or CR is quoted with its double quotes doubled; every other field (empty, or with leading
// or trailing blanks) is written unchanged. Nothing else is altered: a cell beginning with
// "=", "+", "-" or "@" is written as it is, and a spreadsheet opening the file may read such
// a cell as a formula.
//
// JSON: an array of `AuditExportRow` objects, members in field order, two spaces of
// indentation per level, absent values as null, standard JSON string escaping, no trailing
// line break; the empty list is "[]".
//
// Thread-safety: the query runs on the caller's connection (the caller holds the session
// lock); the renderers are pure. Secrets: none (audit rows are not secret).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/audit_record.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::agent {

// The filter of `query_audit_entries`; every absent field filters nothing.
struct AuditQuery {
  std::optional<Uuid> agent_id;       // only rows whose agent_id text equals its lower-case text
  std::optional<Uuid> entry_id;       // only rows whose entry_id text equals its lower-case text
  std::optional<std::int64_t> since;  // only rows with timestamp >= since (ms)
  std::optional<std::int64_t> until;  // only rows with timestamp <= until (ms)
  std::int64_t limit = 0;             // most rows returned (SQLite's LIMIT: negative = no limit)
};

// The rows matching every given filter, newest timestamp first, at most `limit`; rows with
// equal timestamps come in the database's order. Ids are compared as stored text, so a row
// stored in another text form (upper case, braces) does not match a filter. Each row is read
// by `audit_entry_from_row` (ids that do not parse read as nil, an entry_id that does not
// parse as absent). Errors: Database ("database error: {}") for a failed statement and for a
// row that cannot be read (wrong storage class, text that is not UTF-8); no partial list.
[[nodiscard]] Result<std::vector<AuditEntry>> query_audit_entries(store::Database& db,
                                                                  const AuditQuery& query);

enum class AuditExportFormat { Csv, Json };

// The entry's values as texts, as both exports show them (the CSV export's cells).
struct AuditExportRow {
  std::string id;
  std::uint64_t timestamp = 0;
  std::string agent_id;
  std::string session_id;
  std::string action;
  std::optional<std::string> entry_id;
  std::optional<std::string> fields_accessed;
  std::optional<std::string> purpose;
  std::optional<std::string> approval_method;
  std::optional<std::string> approved_by;
  std::optional<std::string> result;
  std::optional<std::string> process_info;
  std::optional<std::string> ip_source;
  std::optional<std::string> prev_hash;  // hex_lower of the bytes

  friend bool operator==(const AuditExportRow&, const AuditExportRow&) = default;
};

// One entry as an element of the JSON export: the entry record's JSON object
// (`kAuditEntryRecord`, members in field order, absent values as null) with `prev_hash` in
// its text form (hex_lower, as above). Pure, cannot fail (texts are checked when dumped).
[[nodiscard]] nlohmann::ordered_json audit_entry_export_json(const AuditEntry& entry);

// One export row per entry, in the same order. Pure, cannot fail.
[[nodiscard]] std::vector<AuditExportRow> audit_entries_to_text_rows(std::span<const AuditEntry> entries);

// Each field as written into a CSV line (quoted only when it holds a comma, a double quote,
// LF or CR; inner double quotes doubled). Pure, cannot fail.
[[nodiscard]] std::vector<std::string> csv_quote_fields(std::span<const std::string> fields);

// The export text of `entries` in list order, in the chosen format (see the top of this
// file). The CSV path cannot fail. Errors (JSON only): Serialization with the text
// "audit export json: {}" and the JSON writer's message, e.g. for a text that is not valid
// UTF-8 (the CSV path copies such bytes unchanged).
[[nodiscard]] Result<std::string> render_audit_export(std::span<const AuditEntry> entries,
                                                      AuditExportFormat format);

}  // namespace kitewharf::agent
