#include "core/sync/op_log_rows.h"

#include "core/store/typed_column.h"
#include "core/sync/signed_op.h"

namespace kitewharf::sync {

Status log_applied_op(store::StatementCache& sql, const records::Operation& op) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("INSERT OR IGNORE INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, "
                        "op_type, entry_id, field_key, encrypted_delta, signature) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  KW_TRY(bind_op_log_row(*stmt, op));
  return stmt->run();
}

namespace {

Result<bool> query_flag(store::Statement& stmt, std::string_view what) {
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return false;
  KW_TRY_ASSIGN(const std::int64_t flag, store::read_int_column(stmt, 0, what));
  return flag != 0;
}

}  // namespace

Result<LoggedMatch> query_op_exists(store::StatementCache& sql, const records::Operation& op) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT device_id, seq, tracking_id FROM op_log WHERE (device_id = ?1 AND seq = ?2) "
                        "OR tracking_id = ?3"));
  const std::string device = op.device_id.to_string();
  const std::string tracking = op.tracking_id.to_string();
  KW_TRY(stmt->bind_text(1, device));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(op.seq)));
  KW_TRY(stmt->bind_text(3, tracking));
  LoggedMatch match;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(std::string row_device, store::read_text_column(*stmt, 0, "op_log.device_id"));
    KW_TRY_ASSIGN(const std::int64_t row_seq, store::read_int_column(*stmt, 1, "op_log.seq"));
    if (row_device == device && row_seq == static_cast<std::int64_t>(op.seq)) {
      match.same_position = true;
    } else {
      match.tracking_owner = std::pair(std::move(row_device), row_seq);
    }
  }
  return match;
}

Result<bool> query_device_revoked(store::StatementCache& sql, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT EXISTS(SELECT 1 FROM devices WHERE device_id = ?1 AND revoked = 1)"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  return query_flag(*stmt, "devices revoked");
}

Result<bool> query_any_quarantined(store::StatementCache& sql) {
  KW_TRY_ASSIGN(
      store::Statement * stmt,
      sql.get("SELECT EXISTS(SELECT 1 FROM isolated_ops WHERE reason NOT LIKE 'awaiting entry %')"));
  return query_flag(*stmt, "isolated_ops exists");
}

}  // namespace kitewharf::sync
