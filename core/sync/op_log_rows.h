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

// Whether op_log holds (device_id, seq).
[[nodiscard]] Result<bool> query_op_exists(store::StatementCache& sql, const Uuid& device_id, std::uint64_t seq);

// Whether `devices` marks the device revoked (revoked = 1).
[[nodiscard]] Result<bool> query_device_revoked(store::StatementCache& sql, const Uuid& device_id);

// The (device_id text, seq) of the op_log row holding `tracking_id`, or none.
[[nodiscard]] Result<std::optional<std::pair<std::string, std::int64_t>>> query_tracking_id_owner(
    store::StatementCache& sql, const Uuid& tracking_id);

}  // namespace kitewharf::sync
