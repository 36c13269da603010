#pragma once
// Reading logged operations back out of `op_log` as `Operation` records, for whatever sends
// them to another device: the peer-to-peer exchange (`ops_since`: everything a peer's version
// vector does not yet account for) and the relay push (every own operation).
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
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/sync/op_log_rows.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// The logged operations of one device with seq above `after_seq`, ascending seq (0 gives the
// whole log of that device).
[[nodiscard]] Result<std::vector<records::Operation>> ops_of_device(vault::Vault& vault,
                                                                    const Uuid& device_id,
                                                                    std::uint64_t after_seq = 0);

// The logged operation of `device_id` at `seq`, if any.
[[nodiscard]] Result<std::optional<records::Operation>> logged_op_at(vault::Vault& vault,
                                                                     const Uuid& device_id,
                                                                     std::uint64_t seq);

// This device's copies of the operations among `theirs` that `author` signed, where the log
// holds another operation of `author` at the same seq, and from the first such seq on also
// those it holds alike: a device whose folder was put back from a copy (or one of two copies
// in use) learns from them which of its operations the others hold otherwise, and how far
// (own_ops.h). None when no seq differs. At most one per seq, in ascending seq; the log is
// read once per run of nearby seqs among `theirs`, not once per operation.
[[nodiscard]] Result<std::vector<records::Operation>> logged_forks_of(
    vault::Vault& vault, const Uuid& author, std::span<const records::Operation> theirs);

// Every logged operation that a peer described by `peer` lacks (rules above).
[[nodiscard]] Result<std::vector<records::Operation>> ops_since(vault::Vault& vault,
                                                                const crdt::VersionVector& peer);

}  // namespace kitewharf::vault_sync
