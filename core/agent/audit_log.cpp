/*
 * Stores agent audit rows as a hash chain in SQLite and reads rows and anchors back. Both writers
 * take the same path: they read the chain value of the newest row, hash it with the new row's id,
 * time, agent and action, and insert the row with the result. An import repeats this row by row
 * inside one transaction, carrying the chain value along in memory. The readers turn columns back
 * into typed values and stop at the first column of the wrong kind. The database is the only
 * lasting state, and the order of insertion, not the time stamp, decides which row the next one is
 * chained to.
 */
#include "core/agent/audit_log.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/store/typed_column.h"

namespace kitewharf::agent {
namespace {

// insert_row binds these placeholders by number, so a change to the column order has to be made in
// both places.
constexpr std::string_view kInsertSql =
    "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, "
    "purpose, approval_method, approved_by, result, process_info, ip_source, prev_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// audit_entry_from_row reads these columns by position, counted from 0, while the insert's
// parameters count from 1: prev_hash is column 13 here and parameter 14 there.
constexpr std::string_view kSelectColumns =
    "SELECT id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, "
    "approval_method, "
    "approved_by, result, process_info, ip_source, prev_hash FROM agent_audit_log";

// The chain value of the newest row (highest rowid). No row, NULL or a value of another
// storage class: no previous value. A failing statement is an error: treating it as "no
// previous value" would silently restart the chain while the agent host holds the database.
Result<std::optional<std::vector<std::uint8_t>>> read_previous_chain_value(store::Database& db) {
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("SELECT prev_hash FROM agent_audit_log ORDER BY rowid DESC LIMIT 1"));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  // An empty table and an unusable value give the same answer, an empty optional, and the next row
  // then starts without a predecessor. The type is tested first because a column read in SQLite
  // would convert another storage class instead of failing.
  if (!row || stmt.column_type(0) != SQLITE_BLOB) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(stmt.column_blob(0));
}

// The values of one row as the insert binds them; `chain` becomes `prev_hash`.
struct RowValues {
  // The members are references and a view, so nothing is copied; whatever they point to has to
  // live until insert_row returns.
  const Uuid& id;
  std::uint64_t timestamp;
  const Uuid& agent_id;
  const Uuid& session_id;
  std::string_view action;
  const std::optional<Uuid>& entry_id;
  const std::optional<std::string>& fields_accessed;
  const std::optional<std::string>& purpose;
  const std::optional<std::string>& approval_method;
  const std::optional<std::string>& approved_by;
  const std::optional<std::string>& result;
  const std::optional<std::string>& process_info;
  const std::optional<std::string>& ip_source;
};

Status insert_row(store::Statement& stmt, const RowValues& row, const AuditChainHash& chain) {
  // SQLite accepts new bindings only after a reset, and an import runs the same statement once per
  // row. A reset keeps the old bindings, so all 14 parameters are bound each time, absent values
  // included; otherwise a value of the row before would be stored again.
  KW_TRY(stmt.reset());
  KW_TRY(stmt.bind_text(1, row.id.to_string()));
  // Values from 2^63 up are stored as negative integers, and the cast in audit_entry_from_row
  // turns them back into the same unsigned number.
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(row.timestamp)));  // same 64 bits
  KW_TRY(stmt.bind_text(3, row.agent_id.to_string()));
  KW_TRY(stmt.bind_text(4, row.session_id.to_string()));
  KW_TRY(stmt.bind_text(5, row.action));
  KW_TRY(stmt.bind_optional_text(6, row.entry_id ? std::optional<std::string>(row.entry_id->to_string())
                                                 : std::optional<std::string>()));
  KW_TRY(stmt.bind_optional_text(7, row.fields_accessed));
  KW_TRY(stmt.bind_optional_text(8, row.purpose));
  KW_TRY(stmt.bind_optional_text(9, row.approval_method));
  KW_TRY(stmt.bind_optional_text(10, row.approved_by));
  KW_TRY(stmt.bind_optional_text(11, row.result));
  KW_TRY(stmt.bind_optional_text(12, row.process_info));
  KW_TRY(stmt.bind_optional_text(13, row.ip_source));
  KW_TRY(stmt.bind_blob(14, chain));
  return stmt.run();
}

// The span points into the vector held by the caller and is valid only while that stays unchanged.
// The import therefore finishes hashing before it replaces `previous`.
std::optional<std::span<const std::uint8_t>> as_span(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

// Times are compared as unsigned numbers and ids only on a tie. Entries equal in both count as
// equivalent, so the stable sorts below leave them in their given order.
bool oldest_first(const AuditEntry& a, const AuditEntry& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.id.bytes < b.id.bytes;
}

Result<std::optional<std::string>> read_optional_text(const store::Statement& stmt, int column,
                                                      std::string_view what) {
  // NULL is a valid value here and is handled before the text read; any other storage class than
  // TEXT still ends in an error.
  if (stmt.column_is_null(column)) return std::optional<std::string>{};
  KW_TRY_ASSIGN(std::string text, store::read_text_column(stmt, column, what));
  return std::optional<std::string>(std::move(text));
}

// Different unreadable texts all become the same nil id, so a reader cannot tell them apart
// afterwards.
Uuid uuid_or_nil(std::string_view text) { return parse_optional_uuid(text).value_or(Uuid{}); }

}  // namespace

AuditChainHash audit_chain_hash(std::optional<std::span<const std::uint8_t>> previous, const Uuid& id,
                                std::uint64_t timestamp, const Uuid& agent_id, std::string_view action) {
  crypto::Blake3Hasher hasher;
  // Without a previous value nothing is hashed in its place, neither a zero block nor a marker.
  if (previous) hasher.update(*previous);
  hasher.update(id.bytes);
  std::array<std::uint8_t, 8> little_endian{};
  for (std::size_t i = 0; i < little_endian.size(); ++i) {
    // The lowest byte comes first: a timestamp of 0x0102 gives 02 01 and six zero bytes. Shifting,
    // rather than copying the memory of the number, gives the same bytes on every host. The order
    // of the update calls is part of the stored format; another order would no longer reproduce
    // existing chain values.
    little_endian[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  }
  hasher.update(little_endian);
  hasher.update(agent_id.bytes);
  hasher.update(action);
  return hasher.finalize();
}

Result<AppendedAudit> append_audit_entry(store::Database& db, const AuditAppend& row, const Clock& clock,
                                         RandomSource& random) {
  const Uuid id = Uuid::random_v4(random);
  const std::int64_t now = clock.now_ms();
  // A plain cast would turn -5 into a time near 2^64, which would sort as the newest row. The
  // clock is read once, so the hash and the stored row use the same number.
  const std::uint64_t timestamp = now < 0 ? 0 : static_cast<std::uint64_t>(now);

  KW_TRY_ASSIGN(const std::optional<std::vector<std::uint8_t>> previous, read_previous_chain_value(db));
  const AuditChainHash chain = audit_chain_hash(as_span(previous), id, timestamp, row.agent_id, row.action);

  // RowValues refers to an optional text while the result is a plain string here, so a named
  // optional holds it until the insert is done.
  const std::optional<std::string> result(row.result);
  KW_TRY_ASSIGN(store::Statement insert, db.prepare(kInsertSql));
  KW_TRY(insert_row(
      insert,
      RowValues{id, timestamp, row.agent_id, row.session_id, row.action, row.entry_id, row.fields_accessed,
                row.purpose, row.approval_method, row.approved_by, result, row.process_info, row.ip_source},
      chain));
  return AppendedAudit{id, chain};
}

Result<std::uint64_t> import_audit_entries(store::Database& db, std::span<const AuditEntry> entries) {
  if (entries.empty()) return std::uint64_t{0};
  // The caller's list is read-only, so a copy is sorted. The sorted order becomes the order of the
  // chain: for the same rows and the same previous value, a batch gives the same chain whatever
  // order it arrived in.
  std::vector<AuditEntry> sorted(entries.begin(), entries.end());
  std::stable_sort(sorted.begin(), sorted.end(), oldest_first);

  KW_TRY_ASSIGN(std::optional<std::vector<std::uint8_t>> previous, read_previous_chain_value(db));

  KW_TRY_ASSIGN(store::Transaction transaction,
                store::Transaction::begin(db, store::Transaction::Mode::Immediate));
  // The query runs on the connection that inserts, so it also sees rows added earlier in this
  // batch. If a batch holds ids A, B and A again, sorted in that order, A is inserted, B is
  // chained to A, the second A is skipped, and the result is 2.
  KW_TRY_ASSIGN(store::Statement exists,
                db.prepare("SELECT EXISTS(SELECT 1 FROM agent_audit_log WHERE id = ?1)"));
  KW_TRY_ASSIGN(store::Statement insert, db.prepare(kInsertSql));
  std::uint64_t inserted = 0;
  for (const AuditEntry& entry : sorted) {
    KW_TRY(exists.reset());
    KW_TRY(exists.bind_text(1, entry.id.to_string()));
    KW_TRY_ASSIGN(const bool row, exists.step());
    if (row && exists.column_int64(0) != 0) continue;  // known: skipped, chain unchanged

    const AuditChainHash chain =
        audit_chain_hash(as_span(previous), entry.id, entry.timestamp, entry.agent_id, entry.action);
    KW_TRY(insert_row(insert,
                      RowValues{entry.id, entry.timestamp, entry.agent_id, entry.session_id, entry.action,
                                entry.entry_id, entry.fields_accessed, entry.purpose, entry.approval_method,
                                entry.approved_by, entry.result, entry.process_info, entry.ip_source},
                      chain));
    // The chain moves on only after the insert has succeeded, and in memory, so the previous value
    // need not be read again for each row.
    previous.emplace(chain.begin(), chain.end());
    ++inserted;
  }
  // Any earlier return leaves the transaction without a commit, so the count is reported only once
  // the whole batch is stored.
  KW_TRY(transaction.commit());
  return inserted;
}

Result<std::vector<Uuid>> stored_audit_ids(store::Database& db) {
  std::vector<Uuid> ids;
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare("SELECT id FROM agent_audit_log"));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::string id, store::read_text_column(stmt, 0, "agent_audit_log.id"));
    // Text that is no UUID is passed over, but a column that is not text at all has already ended
    // the call with an error. Sorting happens after parsing, so the order is that of the ids and
    // not of their stored text.
    if (const auto parsed = Uuid::parse(id)) ids.push_back(*parsed);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<AuditEntry> audit_entry_from_row(const store::Statement& stmt) {
  AuditEntry entry;
  KW_TRY_ASSIGN(const std::string id, store::read_text_column(stmt, 0, "agent_audit_log.id"));
  // An unreadable id does not fail the row, unlike a wrong storage class, so one odd text does not
  // block the reading of the whole log.
  entry.id = uuid_or_nil(id);
  KW_TRY_ASSIGN(const std::int64_t timestamp, store::read_int_column(stmt, 1, "agent_audit_log.timestamp"));
  entry.timestamp = static_cast<std::uint64_t>(timestamp);
  KW_TRY_ASSIGN(const std::string agent_id, store::read_text_column(stmt, 2, "agent_audit_log.agent_id"));
  entry.agent_id = uuid_or_nil(agent_id);
  KW_TRY_ASSIGN(const std::string session_id, store::read_text_column(stmt, 3, "agent_audit_log.session_id"));
  entry.session_id = uuid_or_nil(session_id);
  KW_TRY_ASSIGN(entry.action, store::read_text_column(stmt, 4, "agent_audit_log.action"));
  KW_TRY_ASSIGN(const std::optional<std::string> entry_id,
                read_optional_text(stmt, 5, "agent_audit_log.entry_id"));
  // An entry id that does not parse ends up the same as NULL, since the field can be empty; the
  // ids above have no such state and use the nil UUID.
  if (entry_id) entry.entry_id = parse_optional_uuid(*entry_id);
  KW_TRY_ASSIGN(entry.fields_accessed, read_optional_text(stmt, 6, "agent_audit_log.fields_accessed"));
  KW_TRY_ASSIGN(entry.purpose, read_optional_text(stmt, 7, "agent_audit_log.purpose"));
  KW_TRY_ASSIGN(entry.approval_method, read_optional_text(stmt, 8, "agent_audit_log.approval_method"));
  KW_TRY_ASSIGN(entry.approved_by, read_optional_text(stmt, 9, "agent_audit_log.approved_by"));
  KW_TRY_ASSIGN(entry.result, read_optional_text(stmt, 10, "agent_audit_log.result"));
  KW_TRY_ASSIGN(entry.process_info, read_optional_text(stmt, 11, "agent_audit_log.process_info"));
  KW_TRY_ASSIGN(entry.ip_source, read_optional_text(stmt, 12, "agent_audit_log.ip_source"));
  KW_TRY_ASSIGN(entry.prev_hash, store::read_optional_blob_column(stmt, 13, "agent_audit_log.prev_hash"));
  return entry;
}

Result<std::vector<AuditEntry>> recent_audit_entries(store::Database& db, std::uint64_t limit) {
  std::vector<AuditEntry> rows;
  if (limit == 0) return rows;
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare(std::string(kSelectColumns) + " ORDER BY timestamp DESC, id DESC LIMIT ?1"));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A limit above the signed maximum would turn negative in the cast, and SQLite takes a negative
  // LIMIT as no limit at all.
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(std::min(limit, kMax))));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(AuditEntry entry, audit_entry_from_row(stmt));
    rows.push_back(std::move(entry));
  }
  // The query has to go from new to old so that LIMIT keeps the newest rows; the list is then put
  // into the promised order, oldest first.
  std::stable_sort(rows.begin(), rows.end(), oldest_first);
  return rows;
}

Result<std::optional<AuditAnchor>> load_latest_audit_anchor(store::Database& db, const Uuid& device_id) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("SELECT id, latest_rowid, latest_hash, latest_timestamp, window_start, window_end, "
                 "entries_in_window, total_entries, signature, reason, created_at "
                 "FROM agent_audit_anchors WHERE device_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1"));
  // The device is matched as text, so the id is bound in the form in which it is stored.
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<AuditAnchor>{};

  AuditAnchor anchor;
  // The query does not select the device id; since it filters on it, the requested one is filled
  // in.
  anchor.device_id = device_id;
  KW_TRY_ASSIGN(anchor.id, store::read_int_column(stmt, 0, "agent_audit_anchors.id"));
  KW_TRY_ASSIGN(anchor.latest_rowid, store::read_int_column(stmt, 1, "agent_audit_anchors.latest_rowid"));
  KW_TRY_ASSIGN(anchor.latest_hash, store::read_blob_column(stmt, 2, "agent_audit_anchors.latest_hash"));
  KW_TRY_ASSIGN(anchor.latest_timestamp,
                store::read_int_column(stmt, 3, "agent_audit_anchors.latest_timestamp"));
  KW_TRY_ASSIGN(anchor.window_start, store::read_int_column(stmt, 4, "agent_audit_anchors.window_start"));
  KW_TRY_ASSIGN(anchor.window_end, store::read_int_column(stmt, 5, "agent_audit_anchors.window_end"));
  KW_TRY_ASSIGN(anchor.entries_in_window,
                store::read_int_column(stmt, 6, "agent_audit_anchors.entries_in_window"));
  KW_TRY_ASSIGN(anchor.total_entries, store::read_int_column(stmt, 7, "agent_audit_anchors.total_entries"));
  KW_TRY_ASSIGN(anchor.signature, store::read_blob_column(stmt, 8, "agent_audit_anchors.signature"));
  KW_TRY_ASSIGN(anchor.reason, store::read_text_column(stmt, 9, "agent_audit_anchors.reason"));
  KW_TRY_ASSIGN(anchor.created_at, store::read_int_column(stmt, 10, "agent_audit_anchors.created_at"));
  return std::optional<AuditAnchor>(std::move(anchor));
}

// Also used further up for entry ids and, through uuid_or_nil, for the required ids, so the forms
// accepted here decide which stored ids are readable.
std::optional<Uuid> parse_optional_uuid(std::string_view text) { return Uuid::parse_any_form(text); }

}  // namespace kitewharf::agent
