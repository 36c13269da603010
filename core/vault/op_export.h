#pragma once
// Reading logged operations back out of `op_log` as `Operation` records, for whatever sends
// them to another device: the peer-to-peer exchange (`ops_since`: everything a peer's version
// vector does not yet account for) and the relay push (every own operation).
//
// Row form, columns in this select order (`kOpLogColumns`):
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
// `ops_since`: the local version vector, then per device with a local counter above the
// peer's (ascending device id) that device's rows with seq above the peer's counter,
// ascending seq. A counter raised by the stored sync floor may exceed what the log holds;
// the query then returns the rows that exist. A peer vector that covers the local one runs
// no op_log query.
//
// Errors: `Database` for every failing statement or corrupt row; `local_version_vector`'s
// own errors pass through. Threads: the vault's holder (session lock). Nothing secret: the
// payloads are ciphertext.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

// The ten op_log columns in the order `read_op_log_row` expects them.
inline constexpr std::string_view kOpLogColumns =
    "device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, "
    "signature";

// The current row of a statement that selected `kOpLogColumns` (columns 0..9).
[[nodiscard]] Result<records::Operation> read_op_log_row(const store::Statement& stmt);

// The logged operations of one device with seq above `after_seq`, ascending seq (0 gives the
// whole log of that device).
[[nodiscard]] Result<std::vector<records::Operation>> ops_of_device(Vault& vault, const Uuid& device_id,
                                                                    std::uint64_t after_seq = 0);

// Every logged operation that a peer described by `peer` lacks (rules above).
[[nodiscard]] Result<std::vector<records::Operation>> ops_since(Vault& vault,
                                                                const crdt::VersionVector& peer);

}  // namespace kitewharf::vault
