/*
 * Moves operations into op_log and back, and answers yes-or-no questions about logged operations,
 * revoked devices and isolated operations. Reading is strict: values are checked as they are read,
 * and the first bad one ends the read with an error. The functions open no transaction of their
 * own, so their reads and writes belong to the caller's.
 */
#include "core/sync/op_log_rows.h"

#include <limits>
#include <string>

#include "core/store/typed_column.h"
#include "core/sync/signed_op.h"

namespace kitewharf::sync {
namespace {

// Reports a value that SQLite returned without complaint but that cannot be right, under the code
// SQLite uses for a damaged file.
VaultError corrupt_row(std::string_view what, std::string_view detail) {
  return VaultError::database(SQLITE_CORRUPT, std::string(what) + ": " + std::string(detail));
}

Result<Uuid> read_uuid_column(const store::Statement& stmt, int column, std::string_view what) {
  KW_TRY_ASSIGN(const std::string text, store::read_text_column(stmt, column, what));
  const std::optional<Uuid> id = Uuid::parse(text);
  if (!id) return tl::unexpected(corrupt_row(what, "not a UUID: " + text));
  return *id;
}

}  // namespace

Result<records::Operation> read_op_log_row(const store::Statement& stmt) {
  records::Operation op;
  KW_TRY_ASSIGN(op.device_id, read_uuid_column(stmt, 0, "op_log.device_id"));
  KW_TRY_ASSIGN(op.seq, store::read_u64_column(stmt, 1, "op_log.seq"));
  KW_TRY_ASSIGN(op.tracking_id, read_uuid_column(stmt, 2, "op_log.tracking_id"));
  KW_TRY_ASSIGN(const std::uint64_t wall, store::read_u64_column(stmt, 3, "op_log.hlc_wall"));
  KW_TRY_ASSIGN(const std::uint64_t logical, store::read_u64_column(stmt, 4, "op_log.hlc_logical"));
  // Checked before the cast below, which would turn 4294967296 into 0 and give the operation a
  // different stamp.
  if (logical > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(corrupt_row("op_log.hlc_logical", "above 32 bits: " + std::to_string(logical)));
  }
  // The stamp takes its device from op.device_id, so that column has to be read first.
  op.hlc = crdt::Hlc{wall, static_cast<std::uint32_t>(logical), op.device_id};
  KW_TRY_ASSIGN(const std::int64_t type_code, store::read_int_column(stmt, 5, "op_log.op_type"));
  const std::optional<records::OpType> type = records::op_type_from_code(type_code);
  if (!type)
    return tl::unexpected(corrupt_row("op_log.op_type", "unknown type " + std::to_string(type_code)));
  op.op_type = *type;
  if (!stmt.column_is_null(6)) {
    KW_TRY_ASSIGN(op.entry_id, read_uuid_column(stmt, 6, "op_log.entry_id"));
  }
  if (!stmt.column_is_null(7)) {
    KW_TRY_ASSIGN(op.field_key, store::read_text_column(stmt, 7, "op_log.field_key"));
  }
  KW_TRY_ASSIGN(op.encrypted_delta, store::read_blob_column(stmt, 8, "op_log.encrypted_delta"));
  KW_TRY_ASSIGN(op.signature, store::read_blob_column(stmt, 9, "op_log.signature"));
  return op;
}

Status log_applied_op(store::StatementCache& sql, const records::Operation& op) {
  // Built once, on the first call, and then reused as the text the statement is requested by.
  static const std::string kLogAppliedOp = store::insert_sql(kOpLogRow, "INSERT OR IGNORE");
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kLogAppliedOp));
  KW_TRY(bind_op_log_row(*stmt, op));
  return stmt->run();
}

namespace {

Result<bool> query_flag(store::Statement& stmt, std::string_view what) {
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return false;
  KW_TRY_ASSIGN(const std::int64_t flag, store::read_int_column(stmt, 0, what));
  KW_TRY(stmt.reset());  // not left on its row, holding a cursor until the next use
  return flag != 0;
}

}  // namespace

// The OR can match two rows. For an incoming (A, 5) with tracking id T, a row at (A, 5) sets
// same_position, and a row (B, 2) holding T becomes tracking_owner. If the row at (A, 5) holds T
// itself, tracking_owner stays empty.
Result<LoggedMatch> query_op_exists(store::StatementCache& sql, const records::Operation& op) {
  KW_TRY_ASSIGN(
      store::Statement * stmt,
      sql.get("SELECT device_id, seq, tracking_id, signature = ?4 FROM op_log WHERE (device_id = ?1 "
              "AND seq = ?2) OR tracking_id = ?3"));
  const std::string device = op.device_id.to_string();
  const std::string tracking = op.tracking_id.to_string();
  KW_TRY(stmt->bind_text(1, device));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(op.seq)));
  KW_TRY(stmt->bind_text(3, tracking));
  KW_TRY(stmt->bind_blob(4, op.signature));
  LoggedMatch match;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(std::string row_device, store::read_text_column(*stmt, 0, "op_log.device_id"));
    KW_TRY_ASSIGN(const std::int64_t row_seq, store::read_int_column(*stmt, 1, "op_log.seq"));
    // Both sides are in the signed form the number was bound in, so they compare as the query did.
    if (row_device == device && row_seq == static_cast<std::int64_t>(op.seq)) {
      match.same_position = true;
      match.same_signature = stmt->column_int64(3) != 0;
    } else {
      match.tracking_owner = std::pair(std::move(row_device), row_seq);
    }
  }
  return match;
}

Result<bool> query_device_revoked(store::StatementCache& sql, const Uuid& device_id) {
  // EXISTS yields one row holding 0 or 1, so a device that is not in the table counts as not
  // revoked.
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT EXISTS(SELECT 1 FROM devices WHERE device_id = ?1 AND revoked = 1)"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  return query_flag(*stmt, "devices revoked");
}

// The character after a space is the exclamation mark, so texts starting with the held prefix,
// such as "awaiting entry 3f", fall between the two bounds. Any other text lies below the first or
// at or above the second, as "payload" does.
Result<bool> query_any_quarantined(store::StatementCache& sql) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                // Two range looks on the reason index, on either side of the held rows' prefix.
                sql.get("SELECT EXISTS(SELECT 1 FROM isolated_ops WHERE reason < 'awaiting entry ') OR "
                        "EXISTS(SELECT 1 FROM isolated_ops WHERE reason >= 'awaiting entry!')"));
  return query_flag(*stmt, "isolated_ops exists");
}

}  // namespace kitewharf::sync
