/*
 * Turns the bytes of a backup file back into a bundle and a vault key, and writes part of a
 * bundle's rows to a database. The two file openers differ in how they reach the data key and then
 * share the same last step, which opens the bundle before the vault key. Writing rows is a
 * separate call that needs only the bundle, so nothing reaches a database while a file is being
 * opened.
 */
#include "core/backup/backup_restore.h"

#include <utility>

#include "core/backup/backup_file.h"
#include "core/crypto/kdf.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/store/table_row.h"
#include "core/sync/table_rows.h"

namespace kitewharf::backup {
namespace {

// Opens one sealed 32-byte key: a box that does not open is WrongPasswordOrTampered, a
// plaintext of another length InvalidKeyLength.
Result<crypto::SecretBytes> open_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                     std::string_view label) {
  // The fixed-size span below is built from a bare pointer, so a shorter key has to be refused
  // before it would be read past its end.
  if (key.size() != kBackupKeySize) return fail(VaultError::invalid_key_length(kBackupKeySize, key.size()));
  KW_TRY_ASSIGN(crypto::SecretBytes opened,
                crypto::open_sealed(std::span<const std::uint8_t, 32>(key.data(), 32), sealed,
                                    crypto::label_bytes(label)));
  // Authentication proves the content but not its length: a sealed 31-byte key opens and is
  // refused here with "expected 32, got 31".
  if (opened.size() != kBackupKeySize) {
    return fail(VaultError::invalid_key_length(kBackupKeySize, opened.size()));
  }
  return opened;
}

// Writes every row with one prepared "INSERT OR REPLACE" of the declared columns.
template <class Row, class Decl>
Status write_rows(store::Database& db, const Decl& decl, const std::vector<Row>& rows) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(store::insert_sql(decl, "INSERT OR REPLACE")));
  for (const Row& row : rows) {
    // SQLite refuses new bindings on a statement that has run and was not reset, so the reset
    // comes before each bind; on the first row it changes nothing.
    KW_TRY(stmt.reset());
    KW_TRY(store::bind_row(stmt, decl, row));
    KW_TRY(stmt.run());
  }
  return {};
}

// A restored vault knows no agent as active: every agent row comes back revoked.
std::vector<records::BackupAgent> revoked_agents(const std::vector<records::BackupAgent>& agents) {
  // Works on a copy, so the caller's bundle keeps the statuses it was exported with.
  std::vector<records::BackupAgent> revoked = agents;
  for (records::BackupAgent& agent : revoked) agent.status = "revoked";
  return revoked;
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
  // The box has already opened at this point, so the failure is reported as a serialization error
  // and not as tampering.
  if (!bundle) return fail(records::cbor_serialization_error("backup bundle decode", bundle.error()));
  KW_TRY_ASSIGN(crypto::SecretBytes vault_key,
                open_key(data_key, file.backup_wrapped_vault_key, crypto::kBackupVaultKeyLabel));
  return OpenedBackup{std::move(*bundle), std::move(vault_key)};
}

Result<OpenedBackup> open_backup_with_passphrase(std::span<const std::uint8_t> file_bytes,
                                                 std::span<const std::uint8_t> passphrase) {
  KW_TRY_ASSIGN(const records::BackupFile file, decode_backup_file(file_bytes));
  // The recovery path has no such line because it derives nothing and does not use the file's
  // costs.
  KW_TRY(check_backup_kdf_bounds(file.kdf_params));
  KW_TRY_ASSIGN(const crypto::SecretBytes passphrase_key,
                crypto::derive_master_key(passphrase, file.passphrase_salt, file.kdf_params));
  // The length of the opened data key is not checked here; `open_backup_bundle` refuses anything
  // but 32 bytes before using it.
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
  // Each early return below leaves `tx` uncommitted, which is what undoes the rows already
  // written.
  KW_TRY_ASSIGN(store::Transaction tx, store::Transaction::begin(db));
  KW_TRY(write_rows(db, sync::kPolicyRow<records::BackupPolicy>, bundle.policies));
  KW_TRY(write_rows(db, sync::kEntryRow<records::BackupEntry>, bundle.entries));
  KW_TRY(write_rows(db, sync::kBackupAgentRow, revoked_agents(bundle.agents)));
  // The status of the commit itself is returned, so success means the rows were committed and not
  // merely accepted one by one.
  return tx.commit();
}

}  // namespace kitewharf::backup
