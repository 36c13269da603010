/*
 * Gathers the vault's tables into one bundle, encodes it and seals it under a fresh data key,
 * which is then wrapped twice so that either the passphrase or the recovery key alone leads back
 * to it. The operation log is the one table that is trimmed, so the newest snapshot's vector has
 * to be read and decoded before it. One RandomSource serves every draw, which makes the order of
 * the draws part of the result when that source is deterministic. Any failing step returns early,
 * so a caller gets a complete file or an error.
 */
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
#include "core/sync/table_rows.h"

namespace kitewharf::backup {
namespace {

using records::BackupEntry;
using records::BackupOpLogRow;
using records::BackupPolicy;

// The id settles ties: of two snapshots created at 200 with ids 2 and 3, the one with id 3 is
// taken.
constexpr std::string_view kSelectLatestSnapshot =
    "SELECT version_vector FROM snapshots ORDER BY created_at DESC, id DESC LIMIT 1";

// Every row of the declared table in the given order.
template <class Decl>
[[nodiscard]] auto read_all(store::Database& db, const Decl& decl, std::string_view order_by) {
  // The order is joined to the SQL as text, because SQL cannot bind column names; the callers here
  // pass literals.
  return store::read_declared_rows(db, store::select_sql(decl) + " ORDER BY " + std::string(order_by), decl);
}

// Keeps the operations the snapshot's vector does not cover (see the header, step 4).
std::vector<BackupOpLogRow> not_covered(std::vector<BackupOpLogRow> ops, const crdt::VersionVector& vv) {
  // Rows are moved over in their incoming order, so the sort by device_id and seq made by the
  // query survives the filter.
  std::vector<BackupOpLogRow> kept;
  kept.reserve(ops.size());
  for (BackupOpLogRow& op : ops) {
    const std::optional<Uuid> device = Uuid::parse(op.device_id);
    // With a counter of 5, seq 5 is dropped and seq 6 kept; for a device the vector lacks, seq 0
    // is dropped and seq 1 kept. The test for an unparsed id must come first, since `*device`
    // needs a value.
    if (!device || op.seq > crdt::version_vector_counter(vv, *device)) kept.push_back(std::move(op));
  }
  return kept;
}

crypto::SecretBytes random_key(RandomSource& random) {
  // The buffer is sized first and filled in place, so the key is not drawn into an ordinary buffer
  // on the way.
  crypto::SecretBytes key = crypto::SecretBytes::zeroed(kBackupKeySize);
  random.fill(key.mutable_span());
  return key;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> query_latest_snapshot_version_vector(store::Database& db) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kSelectLatestSnapshot));
  KW_TRY_ASSIGN(const bool has_row, stmt.step());
  // No row is a success with an empty optional, which makes the export carry the whole operation
  // log.
  if (!has_row) return std::optional<std::vector<std::uint8_t>>{};
  KW_TRY_ASSIGN(std::vector<std::uint8_t> bytes,
                store::read_blob_column(stmt, 0, "snapshots.version_vector"));
  // Even an empty blob gives an optional that holds a value, so it goes to the decoder and is not
  // mistaken for "no snapshot".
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

  KW_TRY_ASSIGN(bundle.entries, read_all(db, sync::kEntryRow<BackupEntry>, "id"));
  KW_TRY_ASSIGN(bundle.devices, read_all(db, sync::kBackupDeviceRow, "device_id"));
  KW_TRY_ASSIGN(bundle.agents, read_all(db, sync::kBackupAgentRow, "agent_id"));
  KW_TRY_ASSIGN(bundle.policies, read_all(db, sync::kPolicyRow<BackupPolicy>, "policy_id"));

  KW_TRY_ASSIGN(const std::optional<std::vector<std::uint8_t>> snapshot_vv,
                query_latest_snapshot_version_vector(db));
  // Unset means no snapshot, which differs from a vector without entries: the latter still drops
  // operations with seq 0.
  std::optional<crdt::VersionVector> filter;
  if (snapshot_vv) {
    auto decoded = records::decode_version_vector(*snapshot_vv);
    // A vector that does not decode ends the export; it does not fall back to the unfiltered log.
    if (!decoded) {
      return fail(
          VaultError::serialization("backup snapshot version_vector decode: " + decoded.error().text()));
    }
    filter = std::move(*decoded);
  }
  KW_TRY_ASSIGN(std::vector<BackupOpLogRow> ops, read_all(db, sync::kOpLogRow, "device_id, seq"));
  bundle.op_log = filter ? not_covered(std::move(ops), *filter) : std::move(ops);
  KW_TRY_ASSIGN(bundle.checkpoints, read_all(db, sync::kCheckpointRow, "device_id, timestamp"));

  // The encoder returns an ordinary vector, whose memory would be freed with the plaintext still
  // in it. The bytes are taken into a SecretBytes first and the vector is zeroed before it goes
  // out of scope.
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
  // The bundle and the vault key are sealed under the same data key, so their different labels are
  // what keeps one box from opening in the other's place.
  KW_TRY_ASSIGN(file.encrypted_bundle,
                crypto::seal_xchacha(dek, bundle_plain.span(),
                                     crypto::label_bytes(crypto::kBackupBundleLabel), random));
  KW_TRY_ASSIGN(
      file.backup_wrapped_vault_key,
      crypto::seal_xchacha(dek, vault_key, crypto::label_bytes(crypto::kBackupVaultKeyLabel), random));
  // The salt must be drawn before the derivation below, because a reader repeats that derivation
  // from the salt and costs stored in the file.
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
