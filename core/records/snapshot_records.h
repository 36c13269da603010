#pragma once
// The records of a signed snapshot: the `Snapshot` itself and the `SnapshotBundle` of the
// four shared tables that its sealed `data` carries, with their CBOR forms.
//
// Snapshot (map of 6, text keys in this order, always all six):
//   "device_id" 16-byte byte string | "version_vector" the VersionVector map |
//   "state_hash" array of 32 unsigned integers (not a byte string) | "data" byte string |
//   "signature" byte string | "created_at" unsigned
//
// SnapshotBundle (map of 4, always all four keys, in this order):
//   "entries", "devices", "agents", "policies": each a definite array of row maps.
// Row maps (text keys in the order of the struct members below, no key ever left out):
//   SnapshotEntry   id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted,
//                   deleted_at (null when none), created_at
//   SnapshotDevice  device_id, exchange_key, signing_key, last_seen (null when none), revoked,
//                   then revocation_cutoff_seq and revoked_at_ms, both left out when absent
//   SnapshotAgent   agent_id, name_enc, agent_type, policy_id, created_by, created_at, status
//   SnapshotPolicy  policy_id, name, config_enc, created_at, updated_at
// Inside rows every id is the hyphenated lower-case text the database stores; integers are
// signed 64-bit (negative ones as CBOR negative integers); byte fields are byte strings.
//
// Reading follows the common record rules (cbor_record.h): keys in any order, as text or
// bytes, unknown keys skipped, a repeated key "duplicate field `{}`", the first absent
// required key in the order above "missing field `{}`".
//   - Snapshot: all six keys required; `state_hash` also reads from a byte string of 32 or
//     more bytes; `data` and `signature` from byte strings or arrays of integers.
//   - SnapshotBundle: `entries` and `devices` required, `agents` and `policies` read as
//     empty lists when absent. A list given as a byte string reads only when empty; a
//     non-empty one fails on its first byte with "invalid type: integer `7`, expected struct
//     SnapshotEntry" (SnapshotDevice, SnapshotAgent, SnapshotPolicy by list).
//   - Rows: every key required except `deleted_at`, `last_seen`, `revocation_cutoff_seq` and
//     `revoked_at_ms` (missing, null or
//     undefined read as none). Integers must fit a signed 64-bit value ("integer too
//     large"); `deleted`/`revoked` only false/true ("expected bool").
// Nothing beyond the field kinds is checked here: no id is parsed, no length of a key or
// sealed value tested, no signature looked at, `data` not opened. Verification and apply
// are the sync engine's (core/sync/snapshot.h).
//
// BackupCheckpoint: one row of `checkpoints` as a backup bundle carries it, read when a backup
// is restored. The same nine keys as a checkpoint's wire record (core/sync/checkpoint.h) but
// each value is the stored column: `device_id` text, `version_vector`, `state_hash`,
// `prev_hash` and `signature` unchecked byte-string fields (not decoded, any length),
// `audit_anchor_hash` an optional byte vector and `audit_anchor_timestamp` an optional
// unsigned (both left out when absent), `state_hash_version` 1 when its key is missing (null
// under the key fails: "invalid type: null, expected integer"). A `device_id` given as bytes
// fails ("invalid type: bytes, expected string").
//
// Values are plain and copyable; their byte fields are public keys or sealed boxes, never
// plaintext. Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/crdt/vv.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/hlc_vv_codec.h"

namespace kitewharf::records {

struct SnapshotEntry {
  std::string id;
  std::vector<std::uint8_t> encrypted_blob;
  std::int64_t hlc_wall = 0;
  std::int64_t hlc_logical = 0;
  std::string hlc_device;
  bool deleted = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct SnapshotDevice {
  std::string device_id;
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  std::optional<std::int64_t> last_seen;
  bool revoked = false;
  // A revoked device's revocation cut-off and time (core/sync/revocation.h); written only
  // when known, so a reader that does not know them skips them.
  std::optional<std::uint64_t> revocation_cutoff_seq;
  std::optional<std::uint64_t> revoked_at_ms;
  friend bool operator==(const SnapshotDevice&, const SnapshotDevice&) = default;
};

struct SnapshotAgent {
  std::string agent_id;
  std::vector<std::uint8_t> name_enc;  // empty when the column holds NULL
  std::string agent_type;
  std::string policy_id;
  std::string created_by;
  std::int64_t created_at = 0;
  std::string status;
  friend bool operator==(const SnapshotAgent&, const SnapshotAgent&) = default;
};

struct SnapshotPolicy {
  std::string policy_id;
  std::string name;
  std::vector<std::uint8_t> config_enc;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const SnapshotPolicy&, const SnapshotPolicy&) = default;
};

struct SnapshotBundle {
  std::vector<SnapshotEntry> entries;
  std::vector<SnapshotDevice> devices;
  std::vector<SnapshotAgent> agents;
  std::vector<SnapshotPolicy> policies;
  friend bool operator==(const SnapshotBundle&, const SnapshotBundle&) = default;
};

struct Snapshot {
  Uuid device_id{};                    // the device that made and signed it
  crdt::VersionVector version_vector;  // that device's vector at the time
  std::array<std::uint8_t, 32> state_hash{};
  std::vector<std::uint8_t> data;       // the sealed SnapshotBundle
  std::vector<std::uint8_t> signature;  // Ed25519, 64 bytes when made here
  std::uint64_t created_at = 0;         // milliseconds since the Unix epoch
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline constexpr auto kSnapshotEntryRecord = cbor_record(
    "SnapshotEntry", cbor_field<&SnapshotEntry::id, cbor_kind::Text>("id"),
    cbor_field<&SnapshotEntry::encrypted_blob, cbor_kind::ByteString>("encrypted_blob"),
    cbor_field<&SnapshotEntry::hlc_wall, cbor_kind::I64>("hlc_wall"),
    cbor_field<&SnapshotEntry::hlc_logical, cbor_kind::I64>("hlc_logical"),
    cbor_field<&SnapshotEntry::hlc_device, cbor_kind::Text>("hlc_device"),
    cbor_field<&SnapshotEntry::deleted, cbor_kind::Bool>("deleted"),
    cbor_optional<&SnapshotEntry::deleted_at, cbor_kind::I64>("deleted_at", CborWrite::NullWhenAbsent),
    cbor_field<&SnapshotEntry::created_at, cbor_kind::I64>("created_at"));

inline constexpr auto kSnapshotDeviceRecord = cbor_record(
    "SnapshotDevice", cbor_field<&SnapshotDevice::device_id, cbor_kind::Text>("device_id"),
    cbor_field<&SnapshotDevice::exchange_key, cbor_kind::ByteString>("exchange_key"),
    cbor_field<&SnapshotDevice::signing_key, cbor_kind::ByteString>("signing_key"),
    cbor_optional<&SnapshotDevice::last_seen, cbor_kind::I64>("last_seen", CborWrite::NullWhenAbsent),
    cbor_field<&SnapshotDevice::revoked, cbor_kind::Bool>("revoked"),
    cbor_optional<&SnapshotDevice::revocation_cutoff_seq, cbor_kind::U64>("revocation_cutoff_seq",
                                                                          CborWrite::OmitWhenAbsent),
    cbor_optional<&SnapshotDevice::revoked_at_ms, cbor_kind::U64>("revoked_at_ms",
                                                                  CborWrite::OmitWhenAbsent));

inline constexpr auto kSnapshotAgentRecord =
    cbor_record("SnapshotAgent", cbor_field<&SnapshotAgent::agent_id, cbor_kind::Text>("agent_id"),
                cbor_field<&SnapshotAgent::name_enc, cbor_kind::ByteString>("name_enc"),
                cbor_field<&SnapshotAgent::agent_type, cbor_kind::Text>("agent_type"),
                cbor_field<&SnapshotAgent::policy_id, cbor_kind::Text>("policy_id"),
                cbor_field<&SnapshotAgent::created_by, cbor_kind::Text>("created_by"),
                cbor_field<&SnapshotAgent::created_at, cbor_kind::I64>("created_at"),
                cbor_field<&SnapshotAgent::status, cbor_kind::Text>("status"));

inline constexpr auto kSnapshotPolicyRecord =
    cbor_record("SnapshotPolicy", cbor_field<&SnapshotPolicy::policy_id, cbor_kind::Text>("policy_id"),
                cbor_field<&SnapshotPolicy::name, cbor_kind::Text>("name"),
                cbor_field<&SnapshotPolicy::config_enc, cbor_kind::ByteString>("config_enc"),
                cbor_field<&SnapshotPolicy::created_at, cbor_kind::I64>("created_at"),
                cbor_field<&SnapshotPolicy::updated_at, cbor_kind::I64>("updated_at"));

inline constexpr auto kSnapshotBundleRecord = cbor_record(
    "SnapshotBundle",
    cbor_field<&SnapshotBundle::entries, cbor_kind::List<cbor_kind::Nested<kSnapshotEntryRecord>>>("entries"),
    cbor_field<&SnapshotBundle::devices, cbor_kind::List<cbor_kind::Nested<kSnapshotDeviceRecord>>>(
        "devices"),
    cbor_field<&SnapshotBundle::agents, cbor_kind::List<cbor_kind::Nested<kSnapshotAgentRecord>>>(
        "agents", Presence::Defaulted),
    cbor_field<&SnapshotBundle::policies, cbor_kind::List<cbor_kind::Nested<kSnapshotPolicyRecord>>>(
        "policies", Presence::Defaulted));

inline constexpr auto kSnapshotRecord =
    cbor_record("Snapshot", cbor_field<&Snapshot::device_id, cbor_kind::Id>("device_id"),
                cbor_field<&Snapshot::version_vector, VersionVectorKind>("version_vector"),
                cbor_field<&Snapshot::state_hash, cbor_kind::FixedBytes<32>>("state_hash"),
                cbor_field<&Snapshot::data, cbor_kind::ByteString>("data"),
                cbor_field<&Snapshot::signature, cbor_kind::ByteString>("signature"),
                cbor_field<&Snapshot::created_at, cbor_kind::U64>("created_at"));

struct BackupCheckpoint {
  std::string device_id;
  std::vector<std::uint8_t> version_vector;
  std::vector<std::uint8_t> state_hash;
  std::uint32_t state_hash_version = 1;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> prev_hash;
  std::optional<std::vector<std::uint8_t>> audit_anchor_hash;
  std::optional<std::uint64_t> audit_anchor_timestamp;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const BackupCheckpoint&, const BackupCheckpoint&) = default;
};

inline constexpr auto kBackupCheckpointRecord =
    cbor_record("BackupCheckpoint", cbor_field<&BackupCheckpoint::device_id, cbor_kind::Text>("device_id"),
                cbor_field<&BackupCheckpoint::version_vector, cbor_kind::ByteString>("version_vector"),
                cbor_field<&BackupCheckpoint::state_hash, cbor_kind::ByteString>("state_hash"),
                cbor_field<&BackupCheckpoint::state_hash_version, cbor_kind::U32>("state_hash_version",
                                                                                  Presence::Defaulted),
                cbor_field<&BackupCheckpoint::timestamp, cbor_kind::U64>("timestamp"),
                cbor_field<&BackupCheckpoint::prev_hash, cbor_kind::ByteString>("prev_hash"),
                cbor_optional<&BackupCheckpoint::audit_anchor_hash, cbor_kind::ByteVector>(
                    "audit_anchor_hash", CborWrite::OmitWhenAbsent),
                cbor_optional<&BackupCheckpoint::audit_anchor_timestamp, cbor_kind::U64>(
                    "audit_anchor_timestamp", CborWrite::OmitWhenAbsent),
                cbor_field<&BackupCheckpoint::signature, cbor_kind::ByteString>("signature"));

// Field kind of the `checkpoints` list of a backup bundle.
using BackupCheckpointListKind = cbor_kind::List<cbor_kind::Nested<kBackupCheckpointRecord>>;

// Row writers: one row map each.
void write_snapshot_entry_cbor(CborWriter& writer, const SnapshotEntry& row);
void write_snapshot_device_cbor(CborWriter& writer, const SnapshotDevice& row);
void write_snapshot_agent_cbor(CborWriter& writer, const SnapshotAgent& row);
void write_snapshot_policy_cbor(CborWriter& writer, const SnapshotPolicy& row);

// Appends the bundle's map. Cannot fail.
void write_snapshot_bundle_cbor(CborWriter& writer, const SnapshotBundle& bundle);
// The bundle's map as a new byte buffer (the plaintext that is sealed into `data`; the
// caller wipes it). Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> encode_snapshot_bundle(const SnapshotBundle& bundle);
// Reads one bundle map at the reader's position.
[[nodiscard]] CborResult<SnapshotBundle> read_snapshot_bundle_fields(CborReader& reader);

// Appends the snapshot's map. Cannot fail.
void write_snapshot_cbor(CborWriter& writer, const Snapshot& snapshot);
// The snapshot's map as a new byte buffer. Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> encode_snapshot(const Snapshot& snapshot);
// Reads one snapshot map at the reader's position.
[[nodiscard]] CborResult<Snapshot> read_snapshot_fields(CborReader& reader);
// Decodes the first item of `bytes` (later bytes ignored) with a fresh reader; callers put
// their own context in front of the error ("snapshot decode", ...).
[[nodiscard]] CborResult<Snapshot> decode_snapshot(std::span<const std::uint8_t> bytes);

// Appends one backup checkpoint row map. Cannot fail.
void write_backup_checkpoint_cbor(CborWriter& writer, const BackupCheckpoint& row);
// Reads one backup checkpoint row map at the reader's position.
[[nodiscard]] CborResult<BackupCheckpoint> read_backup_checkpoint_fields(CborReader& reader);
// Reads the `checkpoints` array of a backup bundle (or an empty byte string) into rows; the
// first failing row fails the list.
[[nodiscard]] CborResult<std::vector<BackupCheckpoint>> read_backup_checkpoint_list(CborReader& reader);

}  // namespace kitewharf::records
