#pragma once
// The op_log and devices lookups of the apply engine, and the one writer of op_log rows for
// accepted remote operations. Every statement comes from the batch's statement cache, so
// each is prepared once per batch. UUIDs are bound as hyphenated lower-case text.
//
// Errors: `Database` for every failing statement; a column of the wrong storage class is a
// `Database` error too (typed_column.h). Thread-compatible like the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/store/statement_cache.h"
#include "core/sync/table_rows.h"

namespace kitewharf::sync {

// "INSERT OR IGNORE INTO op_log (...) VALUES (?1..?10)": a row whose (device_id, seq) or
// tracking_id is already stored is left as it was, without error. Runs inside the caller's
// transaction.
[[nodiscard]] Status log_applied_op(store::StatementCache& sql, const records::Operation& op);

// What op_log already holds of an incoming operation, in one indexed lookup: whether it holds
// (device_id, seq), and which other row - (device_id text, seq) - holds its tracking id.
struct LoggedMatch {
  bool same_position = false;
  bool same_signature = false;  // the row at that position carries the operation's signature
  std::optional<std::pair<std::string, std::int64_t>> tracking_owner;
};
[[nodiscard]] Result<LoggedMatch> query_op_exists(store::StatementCache& sql, const records::Operation& op);

// Whether `devices` marks the device revoked (revoked = 1).
[[nodiscard]] Result<bool> query_device_revoked(store::StatementCache& sql, const Uuid& device_id);

// Whether isolated_ops holds any quarantined (not held) operation.
[[nodiscard]] Result<bool> query_any_quarantined(store::StatementCache& sql);

// Reading logged operations back out of op_log. Row form, columns in this select order (`kOpLogColumns`):
//   device_id TEXT (a UUID)        -> device_id, and hlc.device_id (the log keeps no separate
//                                     clock device)
//   seq INTEGER                    -> seq (a negative value is a corrupt row)
//   tracking_id TEXT (a UUID)      -> tracking_id
//   hlc_wall, hlc_logical INTEGER  -> hlc.wall_time, hlc.logical (32-bit)
//   op_type INTEGER 0..9           -> op_type
//   entry_id TEXT or NULL          -> entry_id (a UUID) or none
//   field_key TEXT or NULL         -> field_key or none
//   encrypted_delta, signature     -> BLOB only; NULL or another storage class fails
// A column of the wrong class, an id that is not a UUID, an op_type outside 0..9 or a
// logical counter above 32 bits is a corrupt store: `Database` naming the column.
//
// The ten op_log columns in the order `read_op_log_row` expects them: the declared op_log row
// (table_rows.h), and "SELECT {them} FROM op_log " for a WHERE to follow.
inline const std::string kOpLogColumns = store::column_list(kOpLogRow);
inline const std::string kOpLogSelect = "SELECT " + kOpLogColumns + " FROM op_log ";

// The current row of a statement that selected `kOpLogColumns` (columns 0..9).
[[nodiscard]] Result<records::Operation> read_op_log_row(const store::Statement& stmt);

}  // namespace kitewharf::sync
