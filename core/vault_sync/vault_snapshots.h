#pragma once
// The vault's side of checkpoints and snapshots: making this device's own from the opened
// vault, deciding when a checkpoint is due, comparing a peer's newest checkpoint with ours,
// importing peers' checkpoints, paging our own chain out, and checking a received snapshot
// against the devices this vault trusts before its rows are written.
//
// The records, their signatures, hashes and chain rules are the sync engine's
// (core/sync/checkpoint.h, core/sync/snapshot.h); this module only feeds them the vault's
// device id, keys, clock and version vector, and decides which signer to trust.
//
// Rules
//   Checkpoint trigger (`maybe_create_checkpoint`): due when at least 3,600,000 ms passed
//   since this device's newest checkpoint (time 0 when it has none; a clock behind it counts
//   as 0 elapsed), or when 50 or more own operations are stamped after it (a failing count
//   is ignored and only the time decides).
//   Decision on a peer's tip (`import_remote_checkpoint`), stores nothing:
//     no bytes                                        NotComparable
//     the tip is this device's own                    Same
//     author has no devices row (revoked rows count)  NotComparable
//     no own checkpoint yet                           NotComparable
//     state_hash_version differs                      Diverged
//     equal state hashes                              Same
//     own vector covers the tip's                     LocalAhead (so equal vectors with
//                                                     different hashes give LocalAhead)
//     tip's vector covers ours                        RemoteAhead
//     otherwise                                       Diverged
//   Snapshot signer (`verify_snapshot_signer`): the signer must be an unrevoked device. With
//   a devices row, that row must not be revoked and its key verifies the snapshot; without
//   one, the snapshot is refused unless the caller allows a bootstrap, in which case the
//   signer's own row inside the bundle must exist, be unrevoked and verify it. Only then is
//   the bundle applied (one transaction; see core/sync/snapshot.h for the rules that keep
//   this device's trust decisions). Except on a bootstrap, the bundle's device, entry, policy
//   and agent rows admit, revoke, write and replace nothing: a row is its signer's word, and
//   only the operations this device verifies and applies make its rows. On a bootstrap, entry
//   rows stamped beyond the drift bound of the vault's clock are left out; their operations
//   wait as clock drift until they are due.
//   A snapshot whose data does not open under the
//   vault key is tried under the vault's retired and pending keys (payload_fallback_keys,
//   core/vault/rotation.h): its author may be on either side of a rotation this device is not; verified under
//   such a key, the bundle's sealed values are moved to the vault key before they are written.
//
// Errors (as shown by format_vault_error):
//   "serialization error: checkpoint decode: {reader's error}"
//   "serialization error: checkpoint encode: {}"
//   "invalid header: remote checkpoint signer key length invalid: {n}"
//   "invalid header: snapshot signer {id} is not trusted locally"
//   "device revoked: {id}"            a snapshot signed by a device revoked here (or, on a
//                                     bootstrap, marked revoked in its own bundle)
//   Database for every failing statement; the sync engine's errors pass through unchanged.
//
// Threads: the caller holds the session lock; every function uses the vault's single
// connection. Secrets: the vault key is unmasked into a SecretArray only for the call that
// needs it and is zero-filled on every path; the signing key is only read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/sync/checkpoint.h"
#include "core/sync/snapshot.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

enum class CheckpointDecision : std::uint8_t {
  NotComparable = 0,
  Same = 1,
  LocalAhead = 2,
  RemoteAhead = 3,
  Diverged = 4,
};

inline constexpr std::int64_t kCheckpointIntervalMs = 3'600'000;
inline constexpr std::int64_t kCheckpointOperationThreshold = 50;
// The page limits the sync messages use.
inline constexpr std::size_t kCheckpointPageMaxCount = 128;
inline constexpr std::size_t kCheckpointPageMaxBytes = 524'288;

struct CheckpointPage {
  std::vector<std::vector<std::uint8_t>> checkpoints;  // encoded, in chain order
  bool has_more = false;
};

// Makes, signs and stores a new own checkpoint (local version vector, the hash of the own
// newest checkpoint or zeros, the vault's clock). Nothing is stored on failure.
[[nodiscard]] Result<sync::Checkpoint> create_local_checkpoint(vault::Vault& vault);

// The checkpoint trigger (Rules); the new checkpoint when it fired, else none.
[[nodiscard]] Result<std::optional<sync::Checkpoint>> maybe_create_checkpoint(vault::Vault& vault);

// The decision on a peer's newest checkpoint (Rules). Errors: decode, key length, the
// signature check of the tip (`verify_checkpoint`), Database.
[[nodiscard]] Result<CheckpointDecision> import_remote_checkpoint(
    vault::Vault& vault, std::optional<std::span<const std::uint8_t>> tip_bytes);

// Imports one peer checkpoint: own ones and those of devices that are not active signers
// are not stored (false); otherwise `accept_remote_checkpoint` decides (its result or error).
[[nodiscard]] Result<bool> import_checkpoint_with_signers(vault::Vault& vault,
                                                          std::span<const std::uint8_t> bytes);

// Imports a list in order. A checkpoint older than the newest known one of its device (the
// stored newest, or one imported earlier in this call) is skipped silently. The first error
// ends the call; checkpoints imported before it stay.
[[nodiscard]] Status import_checkpoint_batch(vault::Vault& vault,
                                             const std::vector<std::vector<std::uint8_t>>& blobs);

// The own newest checkpoint, encoded, or none.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> export_latest_checkpoint(vault::Vault& vault);

// The timestamp of that device's newest stored checkpoint, or none.
[[nodiscard]] Result<std::optional<std::uint64_t>> latest_checkpoint_of_device(vault::Vault& vault,
                                                                               const Uuid& device_id);

// Device id text -> newest stored checkpoint timestamp, for every device with checkpoints.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> latest_checkpoint_times(vault::Vault& vault);

// Own checkpoints after `cursor` (timestamp strictly greater) in chain order. A page with
// `max_count` 0 is empty (has_more when anything lies after the cursor). Otherwise the first
// checkpoint always joins, whatever its size; each later one adds its encoded length to a
// running total (saturating) and is left out, with has_more set, when the page already
// holds `max_count` or the total exceeds `max_bytes`. Reaching the end leaves has_more false.
[[nodiscard]] Result<CheckpointPage> export_checkpoint_page(vault::Vault& vault,
                                                            std::optional<std::uint64_t> cursor,
                                                            std::size_t max_count, std::size_t max_bytes);

// Makes, signs and stores a snapshot of the current state (keeping the newest three).
[[nodiscard]] Result<sync::Snapshot> create_local_snapshot(vault::Vault& vault);

// A fresh snapshot only when some snapshot is stored and `peer` does not cover the version
// vector of the newest stored one; otherwise none.
[[nodiscard]] Result<std::optional<sync::Snapshot>> snapshot_if_not_covered(vault::Vault& vault,
                                                                            const crdt::VersionVector& peer);

// Checks a received snapshot against its signer (Rules) and applies its bundle. Nothing is
// written unless every check passed. `allow_bundle_signer` permits a signer that has no
// devices row yet to be taken from the bundle (a first bootstrap from that device, which,
// like a join, also takes the bundle's other devices).
// A verified snapshot whose version vector counts a revoked device above its cut-off (the
// lower of the one stored here and the one its own bundle states) is left out whole and
// the call succeeds: its rows hold effects of operations that every device refuses.
// After a merge the vault's clock takes the newest stamp the database holds
// (vault::observe_stored_stamps), so a local change stamps above the merged rows.
// Whether this device may hand out a snapshot of its rows: not while its own writes are held
// (local_write.h), when the rows may hold effects of operations its log set aside.
[[nodiscard]] inline bool snapshot_may_leave(const vault::Vault& vault) { return !vault.own_write_hold; }

// Whether this vault holds a devices row (revoked or not) for the snapshot's signer.
[[nodiscard]] Result<bool> snapshot_signer_known(vault::Vault& vault, const sync::Snapshot& snapshot);

[[nodiscard]] Status verify_snapshot_signer(vault::Vault& vault, const sync::Snapshot& snapshot,
                                            bool allow_bundle_signer = false);

}  // namespace kitewharf::vault_sync
