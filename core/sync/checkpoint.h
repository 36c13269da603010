#pragma once
// Signed checkpoints: a device's signed statement of what it had applied at a moment (its
// version vector, the state hash of the shared tables and the time), chained to that
// device's previous checkpoint by a hash and, when the device holds an agent audit anchor,
// tied to the newest one.
//
// Design
//   1. Every device keeps in `checkpoints` its own chain and the chains of the devices whose
//      checkpoints it accepted. A chain is one device's rows ordered by `timestamp`, then `id`
//      (insertion order). Rows are only ever appended; nothing here updates or deletes one.
//   2. A chain link: a checkpoint's `prev_hash` is the checkpoint hash of its author's newest
//      checkpoint when it was made; the first of a device has 32 zero bytes.
//   3. Audit-anchor continuity (`insert_checkpoint`): once the newest stored checkpoint of a
//      device carries an anchor timestamp P, the next one must carry a timestamp N >= P, and
//      when N == P the same anchor hash (or none on both).
//   4. Acceptance of another device's checkpoint (`accept_remote_checkpoint`): the stored
//      chain must keep its anchors consistent, the signature must verify, and the checkpoint
//      must be newer than the author's newest stored one, name that one's hash as
//      `prev_hash` and not move the version vector back. An exact copy of the newest is
//      ignored (false). A refused checkpoint changes nothing.
//
// Forms (byte for byte, shortest heads, definite lengths):
//   Wire record (`encode_checkpoint`): map of 7, 8 or 9 text keys in this order:
//     "device_id" 16-byte bytes | "version_vector" VV map | "state_hash" array of 32 uints |
//     "state_hash_version" uint | "timestamp" uint | "prev_hash" array of 32 uints |
//     ["audit_anchor_hash" array of uints] | ["audit_anchor_timestamp" uint] |
//     "signature" bytes
//   Signing payload: the same keys without "signature" (6, 7 or 8), except that
//     "state_hash" and "prev_hash" are 32-byte byte strings; "audit_anchor_hash" stays an
//     array of integers.
//   Signed message: kCheckpointSigningLabel (16 bytes, core/crypto/labels.h) || payload.
//   VV form: A1 67 "entries" then a map of 16-byte id -> counter in ascending id order.
//   Checkpoint hash: BLAKE3 of state_hash(32) || VV form || timestamp (8 LE) ||
//     prev_hash(32) || (00 | 01 anchor-hash bytes) || (00 | 01 anchor-ts 8 LE) ||
//     signature bytes. No lengths; the signature is covered.
//   An absent anchor field is left out of the maps (never null) and gives 00 in the hash.
//
// Reading a received record (`read_checkpoint_fields`): the common record rules
// (cbor_record.h): keys as text or bytes in any order, unknown keys skipped, a repeated key
// "duplicate field `{}`", the first absent required key "missing field `{}`" (all but the
// two anchor fields are required; null reads as absent for those two). `state_hash` and
// `prev_hash` read from an array of 32 integers or a byte string; nothing beyond the field
// kinds is checked (signature length, anchor pairing and lengths are the acceptance's).
//
// Errors and their texts (displayed through format_vault_error):
//   signature not 64 bytes, malformed key, wrong signature   SignatureInvalid
//   older than the author's newest stored                    RollbackDetected(newest ts, ts)
//   same timestamp, different hash       InvalidHeader "conflicting checkpoint payload at
//                                        identical timestamp"
//   prev_hash is not the newest's hash   InvalidHeader "checkpoint prev_hash does not match
//                                        latest known checkpoint"
//   version vector moves back            RollbackDetected(stored counter, received counter)
//   anchor dropped / rewound / changed   InvalidHeader "checkpoint dropped audit anchor
//     (against the newest stored)        summary relative to previous checkpoint",
//                                        RollbackDetected(P, N), InvalidHeader "checkpoint
//                                        audit anchor hash mismatch at same anchor timestamp"
//   the same faults inside a stored      InvalidHeader "checkpoint chain dropped audit anchor
//     chain                              summary", RollbackDetected, InvalidHeader
//                                        "checkpoint chain has conflicting audit anchor hash
//                                        at same timestamp"
//   a timestamp that SQLite's signed     InvalidHeader "checkpoint timestamp out of range"
//     integer cannot hold (above 2^63-1)
//   unreadable stored row                Serialization "checkpoint vv: {}", "checkpoint audit
//                                        anchor hash length invalid: {n}", or Database
//   database failures                    Database
//
// Threads: every function runs on the caller's thread with a connection the caller holds
// exclusively for the call; none opens a transaction (a caller's enclosing transaction also
// covers the several statements of an insert or acceptance). Secrets: the signing key is
// only read; everything else here is public.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/clock.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/crypto/sign.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/hlc_vv_codec.h"
#include "core/store/db.h"
#include "core/sync/state_hash.h"

namespace kitewharf::sync {

using CheckpointHash = std::array<std::uint8_t, 32>;

struct Checkpoint {
  Uuid device_id{};                    // author and signer
  crdt::VersionVector version_vector;  // what the author had applied
  StateHash state_hash{};              // compute_state_hash at that moment
  std::uint32_t state_hash_version = kStateHashVersion;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  CheckpointHash prev_hash{};   // hash of the author's previous checkpoint, or zeros
  std::optional<std::vector<std::uint8_t>> audit_anchor_hash;  // 32 bytes when created here
  std::optional<std::uint64_t> audit_anchor_timestamp;
  std::vector<std::uint8_t> signature;  // 64 bytes for a valid record

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The wire record's field table (also the reader of a received checkpoint).
inline constexpr auto kCheckpointRecord = records::cbor_record(
    "Checkpoint", records::cbor_field<&Checkpoint::device_id, records::cbor_kind::Id>("device_id"),
    records::cbor_field<&Checkpoint::version_vector, records::VersionVectorKind>("version_vector"),
    records::cbor_field<&Checkpoint::state_hash, records::cbor_kind::FixedBytes<32>>("state_hash"),
    records::cbor_field<&Checkpoint::state_hash_version, records::cbor_kind::U32>("state_hash_version"),
    records::cbor_field<&Checkpoint::timestamp, records::cbor_kind::U64>("timestamp"),
    records::cbor_field<&Checkpoint::prev_hash, records::cbor_kind::FixedBytes<32>>("prev_hash"),
    records::cbor_optional<&Checkpoint::audit_anchor_hash, records::cbor_kind::ByteVector>(
        "audit_anchor_hash", records::CborWrite::OmitWhenAbsent),
    records::cbor_optional<&Checkpoint::audit_anchor_timestamp, records::cbor_kind::U64>(
        "audit_anchor_timestamp", records::CborWrite::OmitWhenAbsent),
    records::cbor_field<&Checkpoint::signature, records::cbor_kind::ByteString>("signature"));

// The field a key of a checkpoint map names: 0 ("device_id") .. 8 ("signature"), or
// kCheckpointRecord.kOther. Keys given as bytes compare the same.
[[nodiscard]] std::size_t match_checkpoint_field(std::span<const std::uint8_t> key);

// ---- Record, payload, signature, hash ---------------------------------------------------

// Appends the wire record.
void encode_checkpoint(const Checkpoint& checkpoint, records::CborWriter& writer);
// The wire record as a new buffer.
[[nodiscard]] std::vector<std::uint8_t> encode_checkpoint(const Checkpoint& checkpoint);

// Reads one wire record at the reader's position (rules at the top).
[[nodiscard]] records::CborResult<Checkpoint> read_checkpoint_fields(records::CborReader& reader);
// Decodes the first item of `bytes` with a fresh reader; callers add their context
// ("checkpoint decode: {}").
[[nodiscard]] records::CborResult<Checkpoint> decode_checkpoint(std::span<const std::uint8_t> bytes);

// The signing payload bytes. Error: Serialization "checkpoint encode: {}" (writing into
// memory does not fail in practice).
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_checkpoint_signing_payload(
    const Uuid& device_id, const crdt::VersionVector& version_vector,
    std::span<const std::uint8_t, 32> state_hash, std::uint32_t state_hash_version, std::uint64_t timestamp,
    std::span<const std::uint8_t, 32> prev_hash,
    std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
    std::optional<std::uint64_t> audit_anchor_timestamp);

// The version-vector form. Error: Serialization "checkpoint encode: {}" (as above).
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_checkpoint_vv(
    const crdt::VersionVector& version_vector);

// label || payload of the checkpoint's own fields (its signature is not read).
[[nodiscard]] Result<std::vector<std::uint8_t>> checkpoint_signing_message(const Checkpoint& checkpoint);

// Signs the checkpoint's fields with `signing_key` and sets `signature` (64 bytes).
[[nodiscard]] Status sign_checkpoint(Checkpoint& checkpoint, const crypto::SigningKey& signing_key);

// Rebuilds the signed message from the record's own fields and verifies it with the author's
// 32-byte Ed25519 key. SignatureInvalid when the signature is not 64 bytes (checked first),
// the key is malformed or the signature does not verify.
[[nodiscard]] Status verify_checkpoint(const Checkpoint& checkpoint,
                                       std::span<const std::uint8_t> public_key);

// The checkpoint hash over its parts as bytes (so a stored row hashes without decoding).
[[nodiscard]] CheckpointHash checkpoint_hash(std::span<const std::uint8_t> state_hash,
                                             std::span<const std::uint8_t> version_vector_bytes,
                                             std::uint64_t timestamp, std::span<const std::uint8_t> prev_hash,
                                             std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
                                             std::optional<std::uint64_t> audit_anchor_timestamp,
                                             std::span<const std::uint8_t> signature);
// The exact bytes `checkpoint_hash` hashes (for inspection and golden tests).
[[nodiscard]] std::vector<std::uint8_t> checkpoint_hash_input(
    std::span<const std::uint8_t> state_hash, std::span<const std::uint8_t> version_vector_bytes,
    std::uint64_t timestamp, std::span<const std::uint8_t> prev_hash,
    std::optional<std::span<const std::uint8_t>> audit_anchor_hash,
    std::optional<std::uint64_t> audit_anchor_timestamp, std::span<const std::uint8_t> signature);

// The checkpoint hash of a record. Error: that of `encode_checkpoint_vv`.
[[nodiscard]] Result<CheckpointHash> checkpoint_hash_of(const Checkpoint& checkpoint);

// One stored `checkpoints` row as read, before it becomes a record.
struct StoredCheckpointRow {
  std::vector<std::uint8_t> version_vector;
  std::vector<std::uint8_t> state_hash;
  std::int64_t state_hash_version = 1;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> prev_hash;
  std::optional<std::vector<std::uint8_t>> audit_anchor_hash;  // NULL: absent
  std::optional<std::int64_t> audit_anchor_timestamp;          // NULL: absent
  std::vector<std::uint8_t> signature;
};

// Row to record: the VV decoded ("checkpoint vv: {}" on failure); a state or previous hash
// of other than 32 bytes is a damaged row, a Database error (SQLITE_MISMATCH,
// "checkpoints.state_hash: invalid length {n}, expected 32"); an empty anchor hash as absent, one of other
// than 32 bytes fails ("checkpoint audit anchor hash length invalid: {n}"); a negative anchor
// timestamp as 0; a state-hash version below 2 as 1; the device id is the one queried.
[[nodiscard]] Result<Checkpoint> checkpoint_from_row(const Uuid& device_id, const StoredCheckpointRow& row);

// ---- Storage, creation, acceptance --------------------------------------------------------

// Makes, signs and stores a new checkpoint of `device_id`: the state hash of `db`, the
// device's newest audit anchor (taken only when its hash is 32 bytes), as timestamp `clock`'s
// time or, when the device already has a checkpoint at or after it, that newest timestamp + 1
// (own timestamps strictly increase, whatever the clock does), state
// hash version 1, a copy of `version_vector` and the given `prev_hash` (normally
// `latest_checkpoint_hash` of the same device). Returns the stored checkpoint; on any error
// nothing is stored (an anchor rule of `insert_checkpoint` can refuse it).
[[nodiscard]] Result<Checkpoint> create_checkpoint(store::Database& db, const Uuid& device_id,
                                                   const crdt::VersionVector& version_vector,
                                                   const crypto::SigningKey& signing_key,
                                                   std::span<const std::uint8_t, 32> prev_hash,
                                                   const Clock& clock);

// Applies the anchor-continuity rules against the device's newest stored checkpoint, then
// inserts the row.
[[nodiscard]] Status insert_checkpoint(store::Database& db, const Checkpoint& checkpoint);

// The device's newest checkpoint (greatest timestamp; among equal ones the last inserted),
// or none.
[[nodiscard]] Result<std::optional<Checkpoint>> load_latest_checkpoint(store::Database& db,
                                                                       const Uuid& device_id);

// Every checkpoint of the device in chain order (timestamp, then insertion). The first row
// that does not load fails the call.
[[nodiscard]] Result<std::vector<Checkpoint>> load_checkpoint_chain(store::Database& db,
                                                                    const Uuid& device_id);

// The hash of the device's newest stored checkpoint (without a device: of the newest of any
// device), hashed from the stored bytes as they are; 32 zero bytes when there is none.
[[nodiscard]] Result<CheckpointHash> latest_checkpoint_hash(store::Database& db,
                                                            const std::optional<Uuid>& device_id);

// Checks and stores another device's checkpoint (Design 4): true when stored, false when it
// equals the author's newest stored checkpoint. `public_key` is the author's 32-byte key
// from the caller's table of active devices. An anchor hash of other than 32 bytes is refused
// first ("checkpoint audit anchor hash length invalid: {n}").
[[nodiscard]] Result<bool> accept_remote_checkpoint(store::Database& db, const Checkpoint& checkpoint,
                                                    std::span<const std::uint8_t> public_key);

// Walks the device's stored chain and fails at the first anchor violation (texts above).
[[nodiscard]] Status check_checkpoint_chain_anchors(store::Database& db, const Uuid& device_id);

}  // namespace kitewharf::sync
