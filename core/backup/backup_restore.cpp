#include "core/backup/backup_restore.h"

#include <utility>

#include "core/backup/backup_file.h"
#include "core/crypto/kdf.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"

namespace kitewharf::backup {
namespace {

constexpr std::string_view kInsertPolicy =
    "INSERT OR REPLACE INTO policies (policy_id, name, config_enc, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kInsertEntry =
    "INSERT OR REPLACE INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, "
    "deleted_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kInsertAgent =
    "INSERT OR REPLACE INTO agents (agent_id, agent_type, policy_id, created_by, created_at, status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'revoked')";

// Stored times are SQLite integers; the bundle carries them unsigned, as they were read.
std::int64_t as_column(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Opens one sealed 32-byte key: a box that does not open is WrongPasswordOrTampered, a
// plaintext of another length InvalidKeyLength.
Result<crypto::SecretBytes> open_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                     std::string_view label) {
  if (key.size() != kBackupKeySize) return fail(VaultError::invalid_key_length(kBackupKeySize, key.size()));
  KW_TRY_ASSIGN(crypto::SecretBytes opened,
                crypto::open_sealed(std::span<const std::uint8_t, 32>(key.data(), 32), sealed,
                                    crypto::label_bytes(label)));
  if (opened.size() != kBackupKeySize) {
    return fail(VaultError::invalid_key_length(kBackupKeySize, opened.size()));
  }
  return opened;
}

Status write_policies(store::Database& db, const records::BackupBundle& bundle) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kInsertPolicy));
  for (const records::BackupPolicy& p : bundle.policies) {
    KW_TRY(stmt.reset());
    KW_TRY(stmt.bind_text(1, p.policy_id));
    KW_TRY(stmt.bind_text(2, p.name));
    KW_TRY(stmt.bind_blob(3, p.config_enc));
    KW_TRY(stmt.bind_int64(4, as_column(p.created_at)));
    KW_TRY(stmt.bind_int64(5, as_column(p.updated_at)));
    KW_TRY(stmt.run());
  }
  return {};
}

Status write_entries(store::Database& db, const records::BackupBundle& bundle) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kInsertEntry));
  for (const records::BackupEntry& e : bundle.entries) {
    KW_TRY(stmt.reset());
    KW_TRY(stmt.bind_text(1, e.id));
    KW_TRY(stmt.bind_blob(2, e.encrypted_blob));
    KW_TRY(stmt.bind_int64(3, as_column(e.hlc_wall)));
    KW_TRY(stmt.bind_int64(4, e.hlc_logical));
    KW_TRY(stmt.bind_text(5, e.hlc_device));
    KW_TRY(stmt.bind_int64(6, e.deleted ? 1 : 0));
    if (e.deleted_at) {
      KW_TRY(stmt.bind_int64(7, as_column(*e.deleted_at)));
    } else {
      KW_TRY(stmt.bind_null(7));
    }
    KW_TRY(stmt.bind_int64(8, as_column(e.created_at)));
    KW_TRY(stmt.run());
  }
  return {};
}

Status write_agents(store::Database& db, const records::BackupBundle& bundle) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kInsertAgent));
  for (const records::BackupAgent& a : bundle.agents) {
    KW_TRY(stmt.reset());
    KW_TRY(stmt.bind_text(1, a.agent_id));
    KW_TRY(stmt.bind_text(2, a.agent_type));
    KW_TRY(stmt.bind_text(3, a.policy_id));
    KW_TRY(stmt.bind_text(4, a.created_by));
    KW_TRY(stmt.bind_int64(5, as_column(a.created_at)));
    KW_TRY(stmt.run());
  }
  return {};
}

}  // namespace

Result<OpenedBackup> open_backup_bundle(const records::BackupFile& file,
                                        std::span<const std::uint8_t> data_key) {
  if (data_key.size() != kBackupKeySize) {
    return fail(VaultError::invalid_key_length(kBackupKeySize, data_key.size()));
  }
  const std::span<const std::uint8_t, 32> key(data_key.data(), 32);
  KW_TRY_ASSIGN(
      const crypto::SecretBytes plaintext,
      crypto::open_sealed(key, file.encrypted_bundle, crypto::label_bytes(crypto::kBackupBundleLabel)));
  auto bundle = records::decode_backup_bundle_cbor(plaintext.span());
  if (!bundle) return fail(records::cbor_serialization_error("backup bundle decode", bundle.error()));
  KW_TRY_ASSIGN(crypto::SecretBytes vault_key,
                open_key(data_key, file.backup_wrapped_vault_key, crypto::kBackupVaultKeyLabel));
  return OpenedBackup{std::move(*bundle), std::move(vault_key)};
}

Result<OpenedBackup> open_backup_with_passphrase(std::span<const std::uint8_t> file_bytes,
                                                 std::span<const std::uint8_t> passphrase) {
  KW_TRY_ASSIGN(const records::BackupFile file, decode_backup_file(file_bytes));
  KW_TRY(check_backup_kdf_bounds(file.kdf_params));
  KW_TRY_ASSIGN(const crypto::SecretBytes passphrase_key,
                crypto::derive_master_key(passphrase, file.passphrase_salt, file.kdf_params));
  KW_TRY_ASSIGN(const crypto::SecretBytes data_key,
                crypto::open_sealed(std::span<const std::uint8_t, 32>(passphrase_key.data(), 32),
                                    file.passphrase_wrapped_dek,
                                    crypto::label_bytes(crypto::kBackupPassphraseDekLabel)));
  return open_backup_bundle(file, data_key.span());
}

Result<OpenedBackup> open_backup_with_recovery_key(
    std::span<const std::uint8_t> file_bytes,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key) {
  KW_TRY_ASSIGN(const records::BackupFile file, decode_backup_file(file_bytes));
  KW_TRY_ASSIGN(const crypto::SecretBytes data_key,
                crypto::open_sealed(recovery_key, file.recovery_wrapped_dek,
                                    crypto::label_bytes(crypto::kBackupRecoveryDekLabel)));
  return open_backup_bundle(file, data_key.span());
}

Status restore_backup_rows(store::Database& db, const records::BackupBundle& bundle) {
  KW_TRY_ASSIGN(store::Transaction tx, store::Transaction::begin(db));
  KW_TRY(write_policies(db, bundle));
  KW_TRY(write_entries(db, bundle));
  KW_TRY(write_agents(db, bundle));
  return tx.commit();
}

}  // namespace kitewharf::backup
