#pragma once
// Moving a vault through an encrypted backup file: `export_backup_file` makes the file of an
// opened vault after proving the caller holds its recovery key; the restores build a NEW
// vault folder from a backup (new vault id, new device id, new master password) and open it.
// The file itself is core/backup's (backup_file.h, backup_export.h, backup_restore.h).
//
// Restore (`restore_vault_from_bundle`; the two openers below open the file first and write
// nothing when it does not open), in this order:
//   1. password shorter than 8 bytes: PasswordTooShort(8);
//   2. the folder already holds vault.header, vault.db, device.key or device.exchange.key:
//      InvalidHeader "restore target already contains an existing vault";
//   3. outside security mode without the recovery key: InvalidHeader "restore outside
//      security mode needs the recovery key" (the restored header's recovery wrap must be
//      sealed anew for the new vault id, which needs that key);
//   4. in memory, before any file is written: new vault id and device id (UUID v4), new
//      salt, master key from the password with the given costs; the vault key and epoch are
//      the bundle's (in security mode an epoch at its maximum, which the rotation of step 8
//      could not raise, is refused here: InvalidHeader "backup rekey epoch at its maximum");
//      the recovery key - the given one, or without one a new random key that is returned;
//      the header: the bundle's version, the new ids, salt and costs, the vault key sealed
//      under the master key and under the recovery key, both with associated data naming the
//      NEW vault id (so the recovery key opens the restored vault), no re-key state;
//   5. by the one recipe of a device's new vault folder (core/vault/device_folder.h), in the
//      private staging folder of a `VaultFolderBuild` (core/vault/folder_build.h; made at step
//      2, which also takes away leftovers of interrupted builds of this folder), reached only
//      through its descriptor: vault.header written; vault.db created with the whole schema
//      under the vault key; new signing and exchange keys into device.key and
//      device.exchange.key; the device row ("INSERT OR REPLACE"); the bundle's policies,
//      entries and agents (`restore_backup_rows`; agents as 'revoked'); when the restore drew
//      the recovery key, the mark that it was never shown (core/vault/unshown_recovery_key.h),
//      for the caller to take away once its answer showed the key; the signed DeviceAuth
//      operation with seq 1 (separate statements, as at creation);
//   6. that connection closed and the staged folder opened with `open_vault` and the password;
//   7. a first local checkpoint;
//   8. in security mode, still in the staging folder: the vault-key rotation
//      (`rotate_vault_key`, core/vault/rotation.h) with the password and the recovery key of step 4, the
//      one rotation code path of the program: a new vault key to which every sealed value and
//      the database file move, so the backup's key opens nothing of the database any more, the
//      epoch raised by one, the device key files re-sealed. The restored vault knows no
//      other device (the backup carries none), so no RekeyComplete is written: every
//      announcement is sealed under the key it replaces, here the backup's key, which security
//      mode must not trust (RotationNotice::WhenOtherDevicesKnown). Other devices join the
//      restored vault by pairing;
//   9. `RestoreOptions::before_place`, when given, on the staged vault;
//  10. the staged vault placed as the last step (`VaultFolderBuild::commit`, never over another
//      vault: a restore that lost the race for the folder fails with InvalidHeader "restore
//      target already contains an existing vault"); it keeps its connection, which reaches the
//      placed database, so that nothing is opened again between the placing and the answer;
//      the returned `placed` build clears its staging folder when it is finished or dropped.
// The backup's devices, operations and checkpoints are not carried: the restored vault
// starts a fresh history known only to this device.
//
// A failure removes the staging folder and the parent folders the restore made; a process
// killed at any step leaves either no vault in the folder or a whole one (with its device
// row, DeviceAuth operation and checkpoint), and a later restore is never blocked by what an
// interrupted one left. The error is then returned.
//
// Export (`export_backup_with_params`): the recovery key must open the header's recovery
// wrap (any failure: RecoveryKeyMismatch; the opened key is wiped at once); the in-memory
// header encoded; the vault key unmasked; `build_backup_file` with the header's vault id,
// version, epoch and recovery wrap. Writes nothing and changes nothing.
//
// Secrets: passwords, passphrases and recovery keys are only read. The bundle's vault key,
// the master key and every key copy are wiped on every path; a new recovery key is returned
// in a SecretBytes, to be shown once and dropped.
// Threads: runs on the caller's thread (Argon2id and SQLite included), before the restored
// vault is handed to a session; export uses the vault's single connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/backup/backup_restore.h"
#include "core/common/atomic_file.h"
#include "core/common/vault_error.h"
#include "core/crypto/kdf.h"
#include "core/crypto/secret.h"
#include "core/vault/folder_build.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

struct RestoredVault {
  vault::Vault vault;
  std::optional<crypto::SecretBytes> new_recovery_key;  // 32 bytes, when the restore drew one
  // The placed folder; `placed.finish()` once answered, `placed.discard()` takes the restored
  // vault away again (see core/vault/create.h).
  vault::VaultFolderBuild placed;
};

struct RestoreOptions {
  vault::VaultServices services;
  // Test support: called after each step of every crash-safe file write of the restore (the
  // header and both device key files), as AtomicWriteOptions::after_step. Empty in production.
  std::function<Status(AtomicWriteStep)> after_write_step;
  // Runs on the restored vault in its staging folder before it is placed (core/vault/folder_build.h).
  vault::BeforePlace before_place;
};

// Opens the backup with its passphrase (bytes as given; the caller trims), then
// `restore_vault_from_bundle` without a recovery key.
[[nodiscard]] Result<RestoredVault> restore_vault_from_backup_passphrase(
    const std::filesystem::path& folder, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t> backup_bytes, std::span<const std::uint8_t> passphrase, bool security_mode,
    const crypto::KdfParams& params, const RestoreOptions& options = {});

// Opens the backup with the recovery key, then `restore_vault_from_bundle` with that key.
[[nodiscard]] Result<RestoredVault> restore_vault_from_backup_recovery_key(
    const std::filesystem::path& folder, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t> backup_bytes,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key, bool security_mode,
    const crypto::KdfParams& params, const RestoreOptions& options = {});

// Builds and opens the restored vault (steps at the top). `opened` is consumed; its vault
// key is wiped on return.
[[nodiscard]] Result<RestoredVault> restore_vault_from_bundle(
    const std::filesystem::path& folder, std::span<const std::uint8_t> password, backup::OpenedBackup opened,
    bool security_mode, const crypto::KdfParams& params,
    std::optional<std::span<const std::uint8_t, records::kRecoveryKeySize>> recovery_key,
    const RestoreOptions& options = {});

// The backup file of an opened vault with the costs of every export, KdfParams::defaults().
[[nodiscard]] Result<std::vector<std::uint8_t>> export_backup_file(
    vault::Vault& vault, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key);

// The same with the given costs (tests pass cheap ones).
[[nodiscard]] Result<std::vector<std::uint8_t>> export_backup_with_params(
    vault::Vault& vault, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key, const crypto::KdfParams& params);

}  // namespace kitewharf::vault_sync
