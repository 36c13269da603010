#pragma once
// The state hash: one 32-byte BLAKE3 digest of the shared, synchronised rows of a vault, so
// that two devices holding the same shared rows agree on it whatever order the rows arrived
// in and whatever their local-only columns hold. Checkpoints and snapshots carry it; a
// received snapshot is accepted only when its rows, loaded into a scratch database, hash to
// the value it claims.
//
// Version 1 (the only one; `kStateHashVersion`):
//   Rows, in this order, each table ordered by its key column's text (byte order):
//     entries   id, encrypted_blob, deleted, deleted_at, created_at, hlc_wall, hlc_logical,
//               hlc_device                                               ORDER BY id
//     devices   device_id, exchange_key, signing_key, revoked            ORDER BY device_id
//     agents    agent_id, agent_type, policy_id, created_by, status      ORDER BY agent_id
//     policies  policy_id, name, config_enc                              ORDER BY policy_id
//   No other column enters (favorite, last_accessed, password_changed_at, last_seen,
//   name_enc, created_at/updated_at of agents and policies are local or cosmetic).
//   Leaf of a row: BLAKE3 of the canonical CBOR array
//     [ kStateHashLeafLabel (text, 18 bytes), table name (text), [ column values ] ]
//   with texts as text strings, blobs as byte strings, `deleted`/`revoked` as booleans
//   (non-zero = true), `deleted_at` as null or an integer, the other integers as CBOR
//   integers (major type 1 when negative); shortest heads, definite lengths.
//   Tree: all leaves in one list (entries, then devices, agents, policies). No leaf: BLAKE3
//   of the 21 raw bytes kStateHashEmptyInput. One leaf: that leaf. Otherwise levels are
//   reduced pairwise, BLAKE3(left || right), an odd last node carried up unchanged, until one
//   node remains.
//   The two labels are in core/crypto/labels.h and are fixed forever.
//
// Errors: `Database` for any statement that fails, and for a column that does not hold its
// type (NULL `deleted` or `revoked`, a non-integer integer column, a non-blob blob column, a
// non-text or non-UTF-8 text column). No partial hash is ever returned.
//
// Threads: runs on the caller's thread with a connection the caller holds exclusively; it
// only reads, opens no transaction (the caller's hold, or the caller's own transaction, gives
// the consistent view) and keeps nothing between calls. No secrets: the rows are ciphertext,
// public keys and ids.

#include <array>
#include <cstdint>
#include <span>

#include "core/common/vault_error.h"
#include "core/crypto/blake3.h"
#include "core/store/db.h"

namespace kitewharf::sync {

inline constexpr std::uint32_t kStateHashVersion = 1;

using StateHash = std::array<std::uint8_t, 32>;

// The state hash of the shared tables reachable through `db` (the vault database, or a
// scratch database holding a snapshot's rows).
[[nodiscard]] Result<StateHash> compute_state_hash(store::Database& db);

// The tree step alone: the root over an ordered list of leaf hashes, with the empty-list and
// single-leaf rules above. Pure; exposed so the tree shape can be checked on its own.
[[nodiscard]] StateHash state_hash_root(std::span<const crypto::Blake3Digest> leaves);

}  // namespace kitewharf::sync
