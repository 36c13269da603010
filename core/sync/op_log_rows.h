#pragma once
// The op_log and devices lookups of the apply engine, and the one writer of op_log rows for
// accepted remote operations. Every statement comes from the batch's statement cache, so
// each is prepared once per batch. UUIDs are bound as hyphenated lower-case text.
//
// Errors: `Database` for every failing statement; a column of the wrong storage class is a
// `Database` error too (typed_column.h). Thread-compatible like the connection.

#include <cstdint>
#include <optional>
#include <utility>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"

namespace kitewharf::sync {

// "INSERT OR IGNORE INTO op_log (...) VALUES (?1..?10)": a row whose (device_id, seq) or
// tracking_id is already stored is left as it was, without error. Runs inside the caller's
// transaction.
[[nodiscard]] Status log_applied_op(store::StatementCache& sql, const records::Operation& op);

// What op_log already holds of an incoming operation, in one indexed lookup: whether it holds
// (device_id, seq), and which other row - (device_id text, seq) - holds its tracking id.
struct LoggedMatch {
  bool same_position = false;
  std::optional<std::pair<std::string, std::int64_t>> tracking_owner;
};
[[nodiscard]] Result<LoggedMatch> query_op_exists(store::StatementCache& sql, const records::Operation& op);

// Whether `devices` marks the device revoked (revoked = 1).
[[nodiscard]] Result<bool> query_device_revoked(store::StatementCache& sql, const Uuid& device_id);

// Whether isolated_ops holds any quarantined (not held) operation.
[[nodiscard]] Result<bool> query_any_quarantined(store::StatementCache& sql);

}  // namespace kitewharf::sync
