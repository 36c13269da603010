#include "core/backup/backup_export.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/backup/backup_file.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/crypto/secret.h"
#include "core/records/backup_records.h"
#include "core/records/hlc_vv_codec.h"
#include "core/store/table_row.h"

namespace kitewharf::backup {
namespace {

using records::BackupAgent;
using records::BackupCheckpoint;
using records::BackupDevice;
using records::BackupEntry;
using records::BackupOpLogRow;
using records::BackupPolicy;

constexpr std::string_view kSelectEntries =
    "SELECT id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at "
    "FROM entries ORDER BY id";
constexpr std::string_view kSelectDevices =
    "SELECT device_id, exchange_key, signing_key, revoked FROM devices ORDER BY device_id";
constexpr std::string_view kSelectAgents =
    "SELECT agent_id, agent_type, policy_id, created_by, created_at, status FROM agents ORDER BY agent_id";
constexpr std::string_view kSelectPolicies =
    "SELECT policy_id, name, config_enc, created_at, updated_at FROM policies ORDER BY policy_id";
constexpr std::string_view kSelectLatestSnapshot =
    "SELECT version_vector FROM snapshots ORDER BY created_at DESC, id DESC LIMIT 1";
constexpr std::string_view kSelectOpLog =
    "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
    "encrypted_delta, "
    "signature FROM op_log ORDER BY device_id, seq";
constexpr std::string_view kSelectCheckpoints =
    "SELECT device_id, version_vector, state_hash, state_hash_version, timestamp, prev_hash, "
    "audit_anchor_hash, "
    "audit_anchor_timestamp, signature FROM checkpoints ORDER BY device_id, timestamp";

using Row = store::TableRow;

Result<BackupEntry> read_entry(const Row& r) {
  BackupEntry e;
  KW_TRY_ASSIGN(e.id, r.text(0, "id"));
  KW_TRY_ASSIGN(e.encrypted_blob, r.blob(1, "encrypted_blob"));
  KW_TRY_ASSIGN(e.hlc_wall, r.unsigned64(2, "hlc_wall"));
  KW_TRY_ASSIGN(e.hlc_logical, r.unsigned32(3, "hlc_logical"));
  KW_TRY_ASSIGN(e.hlc_device, r.text(4, "hlc_device"));
  KW_TRY_ASSIGN(e.deleted, r.flag(5, "deleted"));
  KW_TRY_ASSIGN(e.deleted_at, r.optional_unsigned64(6, "deleted_at"));
  KW_TRY_ASSIGN(e.created_at, r.unsigned64(7, "created_at"));
  return e;
}

Result<BackupDevice> read_device(const Row& r) {
  BackupDevice d;
  KW_TRY_ASSIGN(d.device_id, r.text(0, "device_id"));
  KW_TRY_ASSIGN(d.exchange_key, r.blob(1, "exchange_key"));
  KW_TRY_ASSIGN(d.signing_key, r.blob(2, "signing_key"));
  KW_TRY_ASSIGN(d.revoked, r.flag(3, "revoked"));
  return d;
}

Result<BackupAgent> read_agent(const Row& r) {
  BackupAgent a;
  KW_TRY_ASSIGN(a.agent_id, r.text(0, "agent_id"));
  KW_TRY_ASSIGN(a.agent_type, r.text(1, "agent_type"));
  KW_TRY_ASSIGN(a.policy_id, r.text(2, "policy_id"));
  KW_TRY_ASSIGN(a.created_by, r.text(3, "created_by"));
  KW_TRY_ASSIGN(a.created_at, r.unsigned64(4, "created_at"));
  KW_TRY_ASSIGN(a.status, r.text(5, "status"));
  return a;
}

Result<BackupPolicy> read_policy(const Row& r) {
  BackupPolicy p;
  KW_TRY_ASSIGN(p.policy_id, r.text(0, "policy_id"));
  KW_TRY_ASSIGN(p.name, r.text(1, "name"));
  KW_TRY_ASSIGN(p.config_enc, r.blob(2, "config_enc"));
  KW_TRY_ASSIGN(p.created_at, r.unsigned64(3, "created_at"));
  KW_TRY_ASSIGN(p.updated_at, r.unsigned64(4, "updated_at"));
  return p;
}

// The operation log's integers are taken as stored and written in the record's widths.
Result<BackupOpLogRow> read_op(const Row& r) {
  BackupOpLogRow o;
  KW_TRY_ASSIGN(o.device_id, r.text(0, "device_id"));
  KW_TRY_ASSIGN(const std::int64_t seq, r.integer(1, "seq"));
  KW_TRY_ASSIGN(o.tracking_id, r.text(2, "tracking_id"));
  KW_TRY_ASSIGN(const std::int64_t wall, r.integer(3, "hlc_wall"));
  KW_TRY_ASSIGN(const std::int64_t logical, r.integer(4, "hlc_logical"));
  KW_TRY_ASSIGN(o.op_type, r.integer(5, "op_type"));
  KW_TRY_ASSIGN(o.entry_id, r.optional_text(6, "entry_id"));
  KW_TRY_ASSIGN(o.field_key, r.optional_text(7, "field_key"));
  KW_TRY_ASSIGN(o.encrypted_delta, r.blob(8, "encrypted_delta"));
  KW_TRY_ASSIGN(o.signature, r.blob(9, "signature"));
  o.seq = static_cast<std::uint64_t>(seq);
  o.hlc_wall = static_cast<std::uint64_t>(wall);
  o.hlc_logical = static_cast<std::uint32_t>(logical);
  return o;
}

Result<BackupCheckpoint> read_checkpoint(const Row& r) {
  BackupCheckpoint c;
  KW_TRY_ASSIGN(c.device_id, r.text(0, "device_id"));
  KW_TRY_ASSIGN(c.version_vector, r.blob(1, "version_vector"));
  KW_TRY_ASSIGN(c.state_hash, r.blob(2, "state_hash"));
  KW_TRY_ASSIGN(const std::int64_t hash_version, r.integer(3, "state_hash_version"));
  KW_TRY_ASSIGN(c.timestamp, r.unsigned64(4, "timestamp"));
  KW_TRY_ASSIGN(c.prev_hash, r.blob(5, "prev_hash"));
  KW_TRY_ASSIGN(c.audit_anchor_hash, r.optional_blob(6, "audit_anchor_hash"));
  KW_TRY_ASSIGN(const std::optional<std::int64_t> anchor_time,
                r.optional_integer(7, "audit_anchor_timestamp"));
  KW_TRY_ASSIGN(c.signature, r.blob(8, "signature"));
  c.state_hash_version = static_cast<std::uint32_t>(hash_version);
  if (anchor_time) c.audit_anchor_timestamp = static_cast<std::uint64_t>(*anchor_time);
  return c;
}

// Keeps the operations the snapshot's vector does not cover (see the header, step 4).
std::vector<BackupOpLogRow> not_covered(std::vector<BackupOpLogRow> ops, const crdt::VersionVector& vv) {
  std::vector<BackupOpLogRow> kept;
  kept.reserve(ops.size());
  for (BackupOpLogRow& op : ops) {
    const std::optional<Uuid> device = Uuid::parse(op.device_id);
    if (!device || op.seq > crdt::version_vector_counter(vv, *device)) kept.push_back(std::move(op));
  }
  return kept;
}

crypto::SecretBytes random_key(RandomSource& random) {
  crypto::SecretBytes key = crypto::SecretBytes::zeroed(kBackupKeySize);
  random.fill(key.mutable_span());
  return key;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> query_latest_snapshot_version_vector(store::Database& db) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kSelectLatestSnapshot));
  KW_TRY_ASSIGN(const bool has_row, stmt.step());
  if (!has_row) return std::optional<std::vector<std::uint8_t>>{};
  KW_TRY_ASSIGN(std::vector<std::uint8_t> bytes,
                store::read_blob_column(stmt, 0, "snapshots.version_vector"));
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

Result<std::vector<std::uint8_t>> build_backup_file(
    store::Database& db, std::span<const std::uint8_t, 32> vault_key,
    std::span<const std::uint8_t> header_bytes, const Uuid& vault_id, std::uint32_t version,
    std::uint64_t rekey_epoch, std::span<const std::uint8_t> recovery_wrapped_vk,
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t, 32> recovery_key,
    const crypto::KdfParams& costs, RandomSource& random) {
  records::BackupBundle bundle;
  bundle.vault_id = vault_id;
  bundle.version = version;
  bundle.rekey_epoch = rekey_epoch;
  bundle.header_bytes.assign(header_bytes.begin(), header_bytes.end());
  bundle.recovery_wrapped_vk.assign(recovery_wrapped_vk.begin(), recovery_wrapped_vk.end());

  KW_TRY_ASSIGN(bundle.entries,
                store::read_table_rows<BackupEntry>(db, kSelectEntries, "entries", read_entry));
  KW_TRY_ASSIGN(bundle.devices,
                store::read_table_rows<BackupDevice>(db, kSelectDevices, "devices", read_device));
  KW_TRY_ASSIGN(bundle.agents, store::read_table_rows<BackupAgent>(db, kSelectAgents, "agents", read_agent));
  KW_TRY_ASSIGN(bundle.policies,
                store::read_table_rows<BackupPolicy>(db, kSelectPolicies, "policies", read_policy));

  KW_TRY_ASSIGN(const std::optional<std::vector<std::uint8_t>> snapshot_vv,
                query_latest_snapshot_version_vector(db));
  std::optional<crdt::VersionVector> filter;
  if (snapshot_vv) {
    auto decoded = records::decode_version_vector(*snapshot_vv);
    if (!decoded) {
      return fail(
          VaultError::serialization("backup snapshot version_vector decode: " + decoded.error().text()));
    }
    filter = std::move(*decoded);
  }
  KW_TRY_ASSIGN(std::vector<BackupOpLogRow> ops,
                store::read_table_rows<BackupOpLogRow>(db, kSelectOpLog, "op_log", read_op));
  bundle.op_log = filter ? not_covered(std::move(ops), *filter) : std::move(ops);
  KW_TRY_ASSIGN(bundle.checkpoints, store::read_table_rows<BackupCheckpoint>(db, kSelectCheckpoints,
                                                                             "checkpoints", read_checkpoint));

  const crypto::SecretBytes bundle_plain = [&] {
    std::vector<std::uint8_t> encoded = records::encode_backup_bundle(bundle);
    crypto::SecretBytes held = crypto::SecretBytes::from(encoded);
    crypto::secure_zero(encoded.data(), encoded.size());
    return held;
  }();
  const crypto::SecretBytes data_key = random_key(random);
  const std::span<const std::uint8_t, 32> dek(data_key.data(), 32);

  records::BackupFile file;
  file.magic = kBackupMagic;
  file.format_version = kBackupFormatVersion;
  file.kdf_params = costs;
  KW_TRY_ASSIGN(file.encrypted_bundle,
                crypto::seal_xchacha(dek, bundle_plain.span(),
                                     crypto::label_bytes(crypto::kBackupBundleLabel), random));
  KW_TRY_ASSIGN(
      file.backup_wrapped_vault_key,
      crypto::seal_xchacha(dek, vault_key, crypto::label_bytes(crypto::kBackupVaultKeyLabel), random));
  random.fill(file.passphrase_salt);
  KW_TRY_ASSIGN(const crypto::SecretBytes passphrase_key,
                crypto::derive_master_key(passphrase, file.passphrase_salt, costs));
  KW_TRY_ASSIGN(
      file.passphrase_wrapped_dek,
      crypto::seal_xchacha(std::span<const std::uint8_t, 32>(passphrase_key.data(), 32), data_key.span(),
                           crypto::label_bytes(crypto::kBackupPassphraseDekLabel), random));
  KW_TRY_ASSIGN(file.recovery_wrapped_dek,
                crypto::seal_xchacha(recovery_key, data_key.span(),
                                     crypto::label_bytes(crypto::kBackupRecoveryDekLabel), random));
  return records::encode_backup_file(file);
}

Status write_backup_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const AtomicWriteOptions& options) {
  return write_file_atomically(path, bytes, options);
}

}  // namespace kitewharf::backup
