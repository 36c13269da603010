#pragma once
// The records of an encrypted backup: the `BackupFile` that is the whole file, the
// `BackupBundle` sealed inside it, and the five row records of the bundle's tables (the
// sixth, `BackupCheckpoint`, lives in snapshot_records.h beside the snapshot rows). Key chain,
// sealing and restore belong to the backup subsystem; this file fixes the CBOR forms.
//
// BackupFile (map of 8, keys in this order, always all eight):
//   magic                     array of 8 integers ("KWBACKUP" as written)
//   format_version            unsigned 32-bit
//   passphrase_salt           array of 32 integers
//   kdf_params                map of m_cost, t_cost, p_cost (core/records/header.h)
//   passphrase_wrapped_dek, recovery_wrapped_dek, backup_wrapped_vault_key,
//   encrypted_bundle          byte strings (sealed boxes)
// BackupBundle (map of 11, keys in this order, always all eleven):
//   vault_id (16-byte byte string), version (u32), rekey_epoch (u64), header_bytes (byte
//   string, the vault.header bytes, never decoded here), entries, devices, agents, policies,
//   op_log, checkpoints (arrays of row maps), recovery_wrapped_vk (byte string).
// Rows (keys in the order of the struct members below): every id is the hyphenated text the
// database stores, never a 16-byte string; byte fields are byte strings; integers unsigned
// except BackupOpLogRow::op_type, the stored OpType number as a signed 64-bit integer;
// `deleted_at`, `entry_id` and `field_key` are written as null when absent.
//
// Reading follows the common record rules (cbor_record.h): keys in any order, as text or
// bytes, unknown keys skipped (a device row's `last_seen`, an agent row's `name_enc`), a
// repeated key "duplicate field `{}`", the first absent required key in the order above
// "missing field `{}`". No field is optional except the three above (null or undefined read
// as absent); the defaulted ones take their default only when the key is missing:
//   BackupFile: backup_wrapped_vault_key empty. BackupBundle: policies and op_log empty.
// `magic` and `passphrase_salt` read from an array of exactly 8 / 32 integers or a byte string
// of at least that many bytes (the first ones taken); fewer, or an array of more, fails with
// "invalid length {n}, expected an array of length 8" (32). The first bad row fails the whole
// bundle. A row list given as a byte string reads only when empty.
// Nothing else is checked: the magic, format version, costs, lengths of sealed values, ids,
// `op_type` values and `deleted_at` against `deleted` are the restore's to judge.
//
// Values are plain and copyable: every byte field is ciphertext, a public key or a
// signature (the bundle's plaintext buffer is wiped by whoever opened it). Pure functions;
// thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/crypto/kdf.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/header.h"
#include "core/records/snapshot_records.h"

namespace kitewharf::records {

struct BackupEntry {
  std::string id;
  std::vector<std::uint8_t> encrypted_blob;
  std::uint64_t hlc_wall = 0;
  std::uint32_t hlc_logical = 0;
  std::string hlc_device;
  bool deleted = false;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t created_at = 0;
  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

struct BackupDevice {
  std::string device_id;
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  bool revoked = false;
  friend bool operator==(const BackupDevice&, const BackupDevice&) = default;
};

struct BackupAgent {
  std::string agent_id;
  std::string agent_type;
  std::string policy_id;
  std::string created_by;
  std::uint64_t created_at = 0;
  std::string status;
  friend bool operator==(const BackupAgent&, const BackupAgent&) = default;
};

struct BackupPolicy {
  std::string policy_id;
  std::string name;
  std::vector<std::uint8_t> config_enc;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  friend bool operator==(const BackupPolicy&, const BackupPolicy&) = default;
};

struct BackupOpLogRow {
  std::string device_id;
  std::uint64_t seq = 0;
  std::string tracking_id;
  std::uint64_t hlc_wall = 0;
  std::uint32_t hlc_logical = 0;
  std::int64_t op_type = 0;  // the OpType number as stored, not checked against the ten
  std::optional<std::string> entry_id;
  std::optional<std::string> field_key;
  std::vector<std::uint8_t> encrypted_delta;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const BackupOpLogRow&, const BackupOpLogRow&) = default;
};

struct BackupBundle {
  Uuid vault_id{};
  std::uint32_t version = 0;
  std::uint64_t rekey_epoch = 0;
  std::vector<std::uint8_t> header_bytes;
  std::vector<BackupEntry> entries;
  std::vector<BackupDevice> devices;
  std::vector<BackupAgent> agents;
  std::vector<BackupPolicy> policies;
  std::vector<BackupOpLogRow> op_log;
  std::vector<BackupCheckpoint> checkpoints;
  std::vector<std::uint8_t> recovery_wrapped_vk;
  friend bool operator==(const BackupBundle&, const BackupBundle&) = default;
};

struct BackupFile {
  std::array<std::uint8_t, 8> magic{};
  std::uint32_t format_version = 0;
  std::array<std::uint8_t, crypto::kSaltSize> passphrase_salt{};
  crypto::KdfParams kdf_params{};
  std::vector<std::uint8_t> passphrase_wrapped_dek;
  std::vector<std::uint8_t> recovery_wrapped_dek;
  std::vector<std::uint8_t> backup_wrapped_vault_key;
  std::vector<std::uint8_t> encrypted_bundle;
  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

inline constexpr auto kBackupEntryRecord = cbor_record(
    "BackupEntry", cbor_field<&BackupEntry::id, cbor_kind::Text>("id"),
    cbor_field<&BackupEntry::encrypted_blob, cbor_kind::ByteString>("encrypted_blob"),
    cbor_field<&BackupEntry::hlc_wall, cbor_kind::U64>("hlc_wall"),
    cbor_field<&BackupEntry::hlc_logical, cbor_kind::U32>("hlc_logical"),
    cbor_field<&BackupEntry::hlc_device, cbor_kind::Text>("hlc_device"),
    cbor_field<&BackupEntry::deleted, cbor_kind::Bool>("deleted"),
    cbor_optional<&BackupEntry::deleted_at, cbor_kind::U64>("deleted_at", CborWrite::NullWhenAbsent),
    cbor_field<&BackupEntry::created_at, cbor_kind::U64>("created_at"));

inline constexpr auto kBackupDeviceRecord =
    cbor_record("BackupDevice", cbor_field<&BackupDevice::device_id, cbor_kind::Text>("device_id"),
                cbor_field<&BackupDevice::exchange_key, cbor_kind::ByteString>("exchange_key"),
                cbor_field<&BackupDevice::signing_key, cbor_kind::ByteString>("signing_key"),
                cbor_field<&BackupDevice::revoked, cbor_kind::Bool>("revoked"));

inline constexpr auto kBackupAgentRecord =
    cbor_record("BackupAgent", cbor_field<&BackupAgent::agent_id, cbor_kind::Text>("agent_id"),
                cbor_field<&BackupAgent::agent_type, cbor_kind::Text>("agent_type"),
                cbor_field<&BackupAgent::policy_id, cbor_kind::Text>("policy_id"),
                cbor_field<&BackupAgent::created_by, cbor_kind::Text>("created_by"),
                cbor_field<&BackupAgent::created_at, cbor_kind::U64>("created_at"),
                cbor_field<&BackupAgent::status, cbor_kind::Text>("status"));

inline constexpr auto kBackupPolicyRecord =
    cbor_record("BackupPolicy", cbor_field<&BackupPolicy::policy_id, cbor_kind::Text>("policy_id"),
                cbor_field<&BackupPolicy::name, cbor_kind::Text>("name"),
                cbor_field<&BackupPolicy::config_enc, cbor_kind::ByteString>("config_enc"),
                cbor_field<&BackupPolicy::created_at, cbor_kind::U64>("created_at"),
                cbor_field<&BackupPolicy::updated_at, cbor_kind::U64>("updated_at"));

inline constexpr auto kBackupOpLogRowRecord = cbor_record(
    "BackupOpLogRow", cbor_field<&BackupOpLogRow::device_id, cbor_kind::Text>("device_id"),
    cbor_field<&BackupOpLogRow::seq, cbor_kind::U64>("seq"),
    cbor_field<&BackupOpLogRow::tracking_id, cbor_kind::Text>("tracking_id"),
    cbor_field<&BackupOpLogRow::hlc_wall, cbor_kind::U64>("hlc_wall"),
    cbor_field<&BackupOpLogRow::hlc_logical, cbor_kind::U32>("hlc_logical"),
    cbor_field<&BackupOpLogRow::op_type, cbor_kind::I64>("op_type"),
    cbor_optional<&BackupOpLogRow::entry_id, cbor_kind::Text>("entry_id", CborWrite::NullWhenAbsent),
    cbor_optional<&BackupOpLogRow::field_key, cbor_kind::Text>("field_key", CborWrite::NullWhenAbsent),
    cbor_field<&BackupOpLogRow::encrypted_delta, cbor_kind::ByteString>("encrypted_delta"),
    cbor_field<&BackupOpLogRow::signature, cbor_kind::ByteString>("signature"));

template <const auto& Row>
using BackupRowListKind = cbor_kind::List<cbor_kind::Nested<Row>>;

inline constexpr auto kBackupBundleRecord =
    cbor_record("BackupBundle", cbor_field<&BackupBundle::vault_id, cbor_kind::Id>("vault_id"),
                cbor_field<&BackupBundle::version, cbor_kind::U32>("version"),
                cbor_field<&BackupBundle::rekey_epoch, cbor_kind::U64>("rekey_epoch"),
                cbor_field<&BackupBundle::header_bytes, cbor_kind::ByteString>("header_bytes"),
                cbor_field<&BackupBundle::entries, BackupRowListKind<kBackupEntryRecord>>("entries"),
                cbor_field<&BackupBundle::devices, BackupRowListKind<kBackupDeviceRecord>>("devices"),
                cbor_field<&BackupBundle::agents, BackupRowListKind<kBackupAgentRecord>>("agents"),
                cbor_field<&BackupBundle::policies, BackupRowListKind<kBackupPolicyRecord>>(
                    "policies", Presence::Defaulted),
                cbor_field<&BackupBundle::op_log, BackupRowListKind<kBackupOpLogRowRecord>>(
                    "op_log", Presence::Defaulted),
                cbor_field<&BackupBundle::checkpoints, BackupCheckpointListKind>("checkpoints"),
                cbor_field<&BackupBundle::recovery_wrapped_vk, cbor_kind::ByteString>("recovery_wrapped_vk"));

inline constexpr auto kBackupFileRecord = cbor_record(
    "BackupFile", cbor_field<&BackupFile::magic, cbor_kind::FixedBytes<8>>("magic"),
    cbor_field<&BackupFile::format_version, cbor_kind::U32>("format_version"),
    cbor_field<&BackupFile::passphrase_salt, cbor_kind::FixedBytes<crypto::kSaltSize>>("passphrase_salt"),
    cbor_field<&BackupFile::kdf_params, cbor_kind::Nested<records::kKdfParamsRecord>>("kdf_params"),
    cbor_field<&BackupFile::passphrase_wrapped_dek, cbor_kind::ByteString>("passphrase_wrapped_dek"),
    cbor_field<&BackupFile::recovery_wrapped_dek, cbor_kind::ByteString>("recovery_wrapped_dek"),
    cbor_field<&BackupFile::backup_wrapped_vault_key, cbor_kind::ByteString>("backup_wrapped_vault_key",
                                                                             Presence::Defaulted),
    cbor_field<&BackupFile::encrypted_bundle, cbor_kind::ByteString>("encrypted_bundle"));

// The file's map as a new byte buffer. Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> encode_backup_file(const BackupFile& file);
// The bundle's map as a new byte buffer: the plaintext that is sealed into `encrypted_bundle`
// (the caller wipes it). Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> encode_backup_bundle(const BackupBundle& bundle);

// Read one map at the reader's position (rules at the top); the reader's error.
[[nodiscard]] CborResult<BackupFile> read_backup_file_fields(CborReader& reader);
[[nodiscard]] CborResult<BackupBundle> read_backup_bundle_fields(CborReader& reader);
// Decode the first item of `bytes` with a fresh reader (later bytes ignored); the backup
// subsystem puts its context in front of the error ("backup file: {}", "backup bundle decode:
// {}") and then judges the magic, the version and the sealed values.
[[nodiscard]] CborResult<BackupFile> decode_backup_file_cbor(std::span<const std::uint8_t> bytes);
[[nodiscard]] CborResult<BackupBundle> decode_backup_bundle_cbor(std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::records
