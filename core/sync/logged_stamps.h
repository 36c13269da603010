#pragma once
// What op_log already holds of the operations that target one row (an agent, a policy): the
// oldest and the newest clock stamp among the logged operations of one type whose entry_id
// names the row. Handlers compare an incoming operation's stamp with them so that a row ends
// the same whatever order its operations arrive in. Stamps are ordered as `crdt::Hlc` is
// (wall time, logical counter, device id bytes); a stored operation's stamp carries the row's
// device_id.
//
// Also the id of the row an operation without an entry id creates (`derived_row_id`).
//
// Errors: `Database` for a failing statement or a column of the wrong storage class; a
// stored device id that is not a UUID counts as the nil id. Thread-compatible like the
// connection.

#include <optional>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/hlc.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"

namespace kitewharf::sync {

struct LoggedStamps {
  std::optional<crdt::Hlc> oldest;  // none when nothing is logged
  std::optional<crdt::Hlc> newest;
};

// Over "SELECT hlc_wall, hlc_logical, device_id FROM op_log WHERE op_type = ?1 AND
// entry_id = ?2".
[[nodiscard]] Result<LoggedStamps> query_logged_stamps(store::StatementCache& sql, records::OpType type,
                                                       const Uuid& row_id);

// The row id of an operation that names none: the first 16 bytes of BLAKE3's key derivation
// (context kOpRowIdContext) over the author's 16 id bytes and seq as 8 little-endian bytes,
// marked as a version-4 UUID. Both inputs are signed, so every device derives the same id
// (a random id would give every device a row of its own).
[[nodiscard]] Uuid derived_row_id(const records::Operation& op);

}  // namespace kitewharf::sync
