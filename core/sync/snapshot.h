#pragma once
// Signed snapshots of the shared tables: making and keeping them, and checking and applying
// one that came from another device.
//
// Design
//   A snapshot (records::Snapshot, core/records/snapshot_records.h) is one device's signed
//   statement of every row of `entries`, `devices`, `agents` and `policies`. The rows travel
//   as a SnapshotBundle sealed under the vault key (associated data: the 8-byte snapshot-data
//   label) in `data`; the signature covers only
//     label (16 bytes: 15 ASCII characters and a zero byte) || device_id (16 raw bytes) ||
//     encode_version_vector(version_vector) (n bytes) || state_hash (32) ||
//     created_at (8 bytes, little-endian)                      = 72 + n bytes,
//   so the rows are bound to the signature only through `state_hash`, which a receiver
//   recomputes by loading the rows into a scratch in-memory database keyed with the vault
//   key and hashing it (core/sync/state_hash.h).
//
//   Invariants:
//     1. The `snapshots` table holds only snapshots this device made (`create_snapshot` is
//        its only writer); received snapshots are applied, never stored.
//     2. After every insert a device keeps its three newest rows (greatest created_at, then
//        greatest id); other devices' rows are never touched.
//     3. Nothing of a received bundle reaches the database before its signature and state
//        hash have been checked, and an apply is one transaction: all of it or nothing.
//     4. An apply never weakens a trust decision this device has already made: a device
//        revoked here stays revoked, a known device keeps the keys it is known by (and its
//        name), and an agent revoked here stays revoked. Rows are never deleted.
//     5. A signer must be an unrevoked device: checked against the local `devices` row by the
//        vault (core/vault_sync/vault_snapshots.h), or, where no row exists yet, against the
//        bundle's own row (`verify_snapshot_with_bundle_signer`).
//
// Errors (texts as shown by format_vault_error):
//   any signature problem                    SignatureInvalid "signature verification failed"
//   data does not open                       WrongPasswordOrTampered
//   opened data is not a bundle              Serialization "snapshot bundle: {reader's error}"
//   signer missing from the bundle           InvalidHeader "snapshot signer {id} missing from
//                                            bundle devices"
//   signer's bundle row is revoked           DeviceRevoked "device revoked: {id}"
//   signer's bundle key not 32 bytes         InvalidKeyLength (expected 32)
//   recomputed state hash differs            InvalidHeader "snapshot state hash mismatch"
//   a device row with a small-order, non-     InvalidHeader "device {id} has an unusable
//   canonical or all-zero key                 signing key" / "... exchange key" (applying
//                                             writes nothing; see crypto/sign.h)
//   a row of another storage type / NULL     Database
//   statement or commit failures             Database
//
// Threads: every function runs on the caller's thread with the connection the caller holds
// exclusively for the call; nothing here locks or keeps state. `apply_snapshot_bundle` opens
// its own transaction, so the caller must not have one open.
// Secrets: the vault key is only read (the caller unmasks it for the call and wipes it); the
// bundle plaintext lives in SecretBytes while it is encoded or opened. The rows themselves
// hold ciphertext and public keys only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/crypto/secret.h"
#include "core/crypto/sign.h"
#include "core/records/entry_content_record.h"
#include "core/records/snapshot_records.h"
#include "core/store/db.h"

namespace kitewharf::sync {

using records::Snapshot;
using records::SnapshotBundle;

// How many snapshots of its own a device keeps.
inline constexpr int kSnapshotsKeptPerDevice = 3;

// The signed bytes of a snapshot (layout above): exactly 72 + n bytes.
[[nodiscard]] std::vector<std::uint8_t> snapshot_signing_message(const Snapshot& snapshot);

// Verifies the signature with `signing_key`, the supposed signer's Ed25519 public key. A key
// that is not 32 bytes or no valid point, a signature that is not 64 bytes and a mismatch
// all give SignatureInvalid. Does not look at `data`.
[[nodiscard]] Status verify_snapshot_signature(const Snapshot& snapshot,
                                               std::span<const std::uint8_t> signing_key);

// Opens `data` with the vault key and reads the bundle. Errors: WrongPasswordOrTampered (the
// box does not open), Serialization "snapshot bundle: ..." (not a bundle).
[[nodiscard]] Result<SnapshotBundle> decode_snapshot_bundle(const Snapshot& snapshot,
                                                            std::span<const std::uint8_t, 32> vault_key);

// Every row of the four tables, in the order the database returns them (no ORDER BY); a
// NULL agent name becomes empty bytes. Errors: Database (statement failures, a column of
// another storage type, a NULL where none is allowed).
[[nodiscard]] Result<SnapshotBundle> read_snapshot_rows(store::Database& db);

// Makes a snapshot of the database: state hash, rows, sealed bundle, created_at from
// `clock` (a reading before 1970 counts as 0), the signature; stores it and keeps the
// device's three newest. No transaction spans the steps: the caller's exclusive hold on the
// connection keeps the reads consistent; the insert and the prune commit on their own (a
// failing prune leaves the new row stored and returns its Database error).
// Errors: those of the state hash and of `read_snapshot_rows`, EncryptionFailed (sealing),
// Database (insert, prune).
[[nodiscard]] Result<Snapshot> create_snapshot(store::Database& db, const Uuid& device_id,
                                               const crdt::VersionVector& version_vector,
                                               std::span<const std::uint8_t, 32> vault_key,
                                               const crypto::SigningKey& signing_key,
                                               const Clock& clock = system_clock(),
                                               RandomSource& random = os_random());

// Deletes every snapshot row of `device_id` (hyphenated text) but the three newest, in one
// statement. Result: the number of rows deleted. Error: Database.
[[nodiscard]] Result<std::int64_t> prune_device_snapshots(store::Database& db, std::string_view device_id);

// The newest stored snapshot of `device_id` (by created_at; of two with the same created_at
// either may come), or none. Errors: Database; a stored row this program never writes
// (device id not a UUID, state hash not 32 bytes) gives Serialization "stored snapshot: ...",
// a version vector that does not decode Serialization "VV deserialization: ...".
[[nodiscard]] Result<std::optional<Snapshot>> load_latest_snapshot(store::Database& db,
                                                                   const Uuid& device_id);

// The version vector of the newest stored snapshot of any device, or none. Errors:
// Database; Serialization "vv decode: VV deserialization: ..." for a blob that does not
// decode.
[[nodiscard]] Result<std::optional<crdt::VersionVector>> latest_snapshot_version_vector(store::Database& db);

// Checks a snapshot against a known signer key: signature, then the bundle, then the state
// hash. Result: the opened bundle. The first failure is returned.
[[nodiscard]] Result<SnapshotBundle> verify_snapshot(const Snapshot& snapshot,
                                                     std::span<const std::uint8_t, 32> vault_key,
                                                     std::span<const std::uint8_t> signer_key);

// Checks a snapshot whose signer has no local device row, taking the signer's key from the
// bundle's own device list: opens the bundle, finds the first device row whose device_id is
// `signer_id` in hyphenated lower-case text (exact bytes), refuses it when that row is
// revoked, requires a 32-byte signing key, verifies the signature and the state hash.
// Result: the opened bundle. Errors as listed at the top.
[[nodiscard]] Result<SnapshotBundle> verify_snapshot_with_bundle_signer(
    const Snapshot& snapshot, std::span<const std::uint8_t, 32> vault_key, const Uuid& signer_id);

// Applies the bundle to a fresh scratch database keyed with the vault key, hashes it and
// compares with the snapshot's state hash. The scratch database is dropped on every path.
// Errors: those of opening and filling the scratch database and of the hash; InvalidHeader
// "snapshot state hash mismatch".
[[nodiscard]] Status check_snapshot_state_hash(const Snapshot& snapshot, const SnapshotBundle& bundle,
                                               std::span<const std::uint8_t, 32> vault_key);

// The vault key that opens and seals entry blobs, and the nonce source for re-sealing a
// merged entry.
struct EntryMergeKeys {
  std::span<const std::uint8_t, 32> vault_key;
  RandomSource& random;
  // The receiving device (a revocation never takes back its own operations); nil for a
  // scratch or brand-new database.
  Uuid local_device_id{};
  // The keys besides the vault key that logged operations may be sealed under (32 bytes
  // each): a take-back rebuilds rows from them.
  std::span<const crypto::SecretBytes> fallback_keys{};
  // Whether the bundle may bring devices, entry rows, policies and agents this database
  // does not make from its own operations. A join (or a scratch database) starts from the
  // bundle; a device that is already part of the vault admits a device only through a
  // DeviceAuth operation it applies (the engine's checks and the revocations' cut-offs and
  // named operations decide those), and makes its rows only from operations, never from a
  // snapshot.
  bool admit_new_devices = true;
  // The wall clock that bounds the stamps a merged row may carry, or none (a scratch database
  // or a join takes every row as it is). With a clock, an entry row whose row stamp, deletion
  // time or a field's stamp lies more than crdt::kMaxClockDriftMs ahead of it is left out: the
  // operations behind it wait as clock drift and bring it once it is due, and a stamp that
  // far ahead never reaches this device's rows or its clock through a snapshot.
  const Clock* drift_clock = nullptr;
  // Where given, the ids of the entry rows the drift clock left out are added to it: a join
  // hands their operations to the engine, which holds them until they are due.
  std::vector<std::string>* held_back = nullptr;
};

// The bound on the stamps of a row a snapshot brings to a device whose wall clock is `clock`:
// its now + crdt::kMaxClockDriftMs. A row stamped beyond it (its row stamp, its deletion time,
// or a field of its content) is left out wherever a snapshot's rows are taken: the merge
// (EntryMergeKeys::drift_clock) and the rebuild from a join base alike. Thread-safe.
[[nodiscard]] std::int64_t snapshot_row_limit(const Clock& clock);
[[nodiscard]] bool row_stamped_beyond(const records::SnapshotEntry& row, std::int64_t limit);
[[nodiscard]] bool fields_stamped_beyond(const records::EntryContent& content, std::int64_t limit);

// Writes the bundle's rows in one (deferred) transaction, tables in the order devices (with
// the revocations and what they take back), entries, policies, agents:
//   entries   with `admit_new_devices` (a join, a bootstrap, a scratch database): inserted
//             when new; otherwise merged with the stored row under the rules of the
//             entry operations (entry_handlers.h): every field last-writer-wins, the greater
//             row stamp, deleted exactly when the newest delete stamp is >= that row stamp
//             (the stored row's deletes from op_log as the handlers find them; a bundle
//             row's from op_log when logged here, else the start of its deleted_at
//             millisecond, which the Delete operation corrects when it arrives), created_at
//             the earlier one; the blob is re-sealed only when a field of the bundle row won;
//             a row whose stamp device is not a UUID is replaced when its stamp is greater;
//             local-only columns (favorite, last_accessed, password_changed_at) are never
//             written; a bundle row of an entry whose row was purged here (its purge
//             mark) is left out, since this device's logged operations delete it and any
//             later one that brings it back rebuilds it from the log.
//             Without it (a device that is part of the vault): left out. A row's stamps are
//             the signer's word about who made them, and they count for a device only where
//             an operation verified under its key shows them; this device's rows are made
//             from exactly the operations it verified, so the row adds nothing (the
//             operations that travel with the snapshot bring what is valid)
//   devices   with `admit_new_devices` (a join, a bootstrap, a scratch database): inserted
//             when new; a known device keeps its keys and its name; its last_seen is taken
//             from the row; its revoked flag only ever goes from not revoked to revoked (a
//             device revoked here stays revoked); a revoked row's cut-off is merged into the
//             stored revocations (the lower one counts; a row without one has cut-off 0), and
//             what a lowered cut-off refuses is taken back (core/sync/revocation.h).
//             Without it (a device that is part of the vault): only a known device's
//             last_seen is taken; the rows admit and revoke nothing, since only the DeviceAuth
//             and DeviceRevoke operations this device applies do (a row is the signer's claim)
//   policies  with `admit_new_devices`: inserted or replaced as a whole; without it left out
//             (the PolicyUpdate operations this device applies make them)
//   agents    with `admit_new_devices`: inserted, or replaced column by column, except that an
//             agent whose stored status is 'revoked' keeps that status; without it left out
//             (the agent operations this device applies make them)
// Rows that exist locally but not in the bundle stay. Into an empty database every row goes
// in unchanged. The first failing statement rolls everything back (Database; a blob that
// does not open, WrongPasswordOrTampered; Serialization for content that does not decode).
[[nodiscard]] Status apply_snapshot_bundle(const SnapshotBundle& bundle, store::Database& db,
                                           const EntryMergeKeys& keys);

}  // namespace kitewharf::sync
