/*
 * Turns an opened backup into a new vault folder, and an opened vault into backup bytes. Both
 * restore entry points open the backup and pass it to restore_vault_from_bundle, which settles
 * keys and header in memory and then hands them to write_restored_folder for all work on the
 * staged folder. Security mode decides the path: it lets the restore draw a recovery key when none
 * is given, and it adds a key rotation before the folder is placed. Keys travel between these
 * functions mostly as spans, so the function that owns a key must keep it alive until the call it
 * made returns. Export runs the other way, with one check before the key is unmasked.
 */
#include "core/vault_sync/vault_backup.h"

#include <system_error>
#include <utility>

#include "core/backup/backup_export.h"
#include "core/common/uuid.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "core/records/header.h"
#include "core/store/db.h"
#include "core/vault/device_folder.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync {

using vault::rotate_vault_key;
using vault::RotationNotice;
using vault::Vault;
using vault::VaultFolderBuild;
using vault::VaultServices;

namespace {

// Filled in place, so the random bytes are never in a plain buffer that would need wiping.
crypto::SecretBytes random_key(RandomSource& random) {
  crypto::SecretBytes key = crypto::SecretBytes::zeroed(records::kVaultKeySize);
  random.fill(key.mutable_span());
  return key;
}

// A view, not a copy: `key` must outlive it. It must hold at least 32 bytes, because the fixed
// extent is asserted here and not checked.
std::span<const std::uint8_t, 32> key_span(const crypto::SecretBytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// The key under which the restored folder is first written, and its epoch: the bundle's own.
// In security mode the folder then goes through the vault-key rotation (rotate_vault_key).
struct RestoredKey {
  crypto::SecretBytes vault_key;
  std::uint64_t rekey_epoch = 0;
};

// Gives a key and epoch that no longer depend on `opened`, so the caller can wipe the bundle's key
// at once. An epoch of 7 is returned as 7, and in security mode the rotation later makes it 8.
// Outside security mode nothing raises the epoch, so even the maximum passes.
Result<RestoredKey> choose_restored_vault_key(backup::OpenedBackup& opened, bool security_mode) {
  const records::BackupBundle& bundle = opened.bundle;
  // The rotation raises the epoch by one; refuse before anything is written when it cannot.
  if (security_mode && bundle.rekey_epoch == UINT64_MAX) {
    return fail(VaultError::invalid_header("backup rekey epoch at its maximum"));
  }
  return RestoredKey{crypto::SecretBytes::from(opened.vault_key.span()), bundle.rekey_epoch};
}

// Steps 5 to 10 (see the header): the restored folder by the one recipe of a device's new
// folder, checkpointed (and in security mode rotated) in its staging folder, then placed.
Result<vault::PlacedVault> write_restored_folder(
    VaultFolderBuild build, std::span<const std::uint8_t> password, const records::VaultHeader& header,
    std::span<const std::uint8_t, 32> vault_key, const records::BackupBundle& bundle,
    const RestoreOptions& options, std::optional<std::span<const std::uint8_t, 32>> rotate_with_recovery,
    bool recovery_key_drawn) {
  const VaultServices& services = options.services;
  const crypto::SigningKey signing_key = crypto::generate_signing_key(*services.random);
  const crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair(*services.random);
  AtomicWriteOptions write_options;
  write_options.after_step = options.after_write_step;
  // The recipe holds views of the keys above and callbacks that capture by reference, so it is
  // good only while this function runs; build_device_folder has to finish with it before the
  // return.
  const vault::DeviceFolderRecipe recipe{
      .header = header,
      .vault_key = vault_key,
      .signing_key = signing_key,
      .exchange_public_key = exchange.public_key,
      .exchange_secret = std::span<const std::uint8_t, 32>(exchange.secret.data(), 32),
      .last_seen_ms = services.clock->now_ms(),
      .row_write = store::DeviceRowWrite::InsertOrReplace,
      .fill = [&bundle](store::Database& db) { return backup::restore_backup_rows(db, bundle); },
      .recovery_key_unshown = recovery_key_drawn,
      .open_password = password,
      .on_staged = [&](Vault& staged) -> Status {
        // A failed checkpoint returns here, so the rotation never starts on a staged vault without
        // one. The map drops the value, leaving the plain Status the callback must give.
        KW_TRY(create_local_checkpoint(staged).map([](const auto&) {}));
        if (!rotate_with_recovery) return {};
        // The recovery key is passed in (the given one or the one the restore drew), so the
        // rotation seals the new key under it and draws none of its own.
        return rotate_vault_key(staged, password, *rotate_with_recovery, {},
                                RotationNotice::WhenOtherDevicesKnown)
            .map([](const auto&) {});
      },
      .before_place = options.before_place,
      .write_options = write_options,
  };
  auto placed = vault::build_device_folder(std::move(build), recipe, services);
  if (!placed) return fail(std::move(placed.error().error));
  return std::move(*placed);
}

}  // namespace

// The checks run in a fixed order, and the first to fail names the error: a short password is
// reported even when the folder already holds a vault, and an existing vault before a missing
// recovery key.
Result<RestoredVault> restore_vault_from_bundle(
    const std::filesystem::path& folder, std::span<const std::uint8_t> password, backup::OpenedBackup opened,
    bool security_mode, const crypto::KdfParams& params,
    std::optional<std::span<const std::uint8_t, records::kRecoveryKeySize>> recovery_key,
    const RestoreOptions& options) {
  // Counts bytes, not characters: four letters of two UTF-8 bytes each make 8 and pass.
  if (password.size() < records::kMinPasswordBytes)
    return fail(VaultError::password_too_short(records::kMinPasswordBytes));
  KW_TRY_ASSIGN(VaultFolderBuild build,
                VaultFolderBuild::begin(folder, "restore target already contains an existing vault"));
  if (!security_mode && !recovery_key) {
    return fail(VaultError::invalid_header("restore outside security mode needs the recovery key"));
  }
  // key_span relies on this length later, when the key is sealed and written.
  if (opened.vault_key.size() != records::kVaultKeySize) {
    return fail(VaultError::invalid_key_length(records::kVaultKeySize, opened.vault_key.size()));
  }
  RandomSource& random = *options.services.random;

  KW_TRY_ASSIGN(const RestoredKey restored, choose_restored_vault_key(opened, security_mode));
  // Only the key goes; `opened.bundle` is still read below for the version and the rows.
  opened.vault_key.wipe();
  std::optional<crypto::SecretBytes> new_recovery_key;
  // Reached only in security mode, since the check above refused the other case without a key.
  // `recovery` may view this object, so it is moved out only at the final return.
  if (!recovery_key) new_recovery_key = random_key(random);
  const std::span<const std::uint8_t, 32> recovery =
      recovery_key ? *recovery_key : key_span(*new_recovery_key);

  // The ids, version and epoch are set before either seal, because the associated data is computed
  // from this header. Changing a field it covers after sealing would leave a wrap that no longer
  // opens.
  records::VaultHeader header;
  header.vault_id = Uuid::random_v4(random);
  header.version = opened.bundle.version;
  header.device_id = Uuid::random_v4(random);
  random.fill(header.salt);
  header.kdf_params = params;
  header.rekey_epoch = restored.rekey_epoch;
  {
    // The inner block ends the master key's life right after its one use, before the slow work on
    // the folder.
    KW_TRY_ASSIGN(const crypto::SecretBytes master_key,
                  crypto::derive_master_key(password, header.salt, params));
    KW_TRY_ASSIGN(header.encrypted_vault_key,
                  crypto::seal_xchacha(key_span(master_key), restored.vault_key.span(),
                                       records::vault_key_associated_data(header), random));
  }
  KW_TRY_ASSIGN(header.recovery_wrapped_vk,
                crypto::seal_xchacha(recovery, restored.vault_key.span(),
                                     records::recovery_associated_data(header), random));

  // Rotation and the unshown mark are separate choices: security mode with a given recovery key
  // rotates but sets no mark, while a drawn key brings both.
  KW_TRY_ASSIGN(vault::PlacedVault placed,
                write_restored_folder(
                    std::move(build), password, header, key_span(restored.vault_key), opened.bundle, options,
                    security_mode ? std::optional(recovery) : std::nullopt, new_recovery_key.has_value()));
  return RestoredVault{std::move(placed.vault), std::move(new_recovery_key), std::move(placed.placed)};
}

// Passes no recovery key on, so with `security_mode` false even a backup that opens ends in the
// error asking for one.
Result<RestoredVault> restore_vault_from_backup_passphrase(
    const std::filesystem::path& folder, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t> backup_bytes, std::span<const std::uint8_t> passphrase, bool security_mode,
    const crypto::KdfParams& params, const RestoreOptions& options) {
  KW_TRY_ASSIGN(backup::OpenedBackup opened, backup::open_backup_with_passphrase(backup_bytes, passphrase));
  return restore_vault_from_bundle(folder, password, std::move(opened), security_mode, params, std::nullopt,
                                   options);
}

// The one key does two jobs: it opens the backup, then seals the restored vault's key, so the
// user's recovery key stays the same.
Result<RestoredVault> restore_vault_from_backup_recovery_key(
    const std::filesystem::path& folder, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t> backup_bytes,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key, bool security_mode,
    const crypto::KdfParams& params, const RestoreOptions& options) {
  KW_TRY_ASSIGN(backup::OpenedBackup opened,
                backup::open_backup_with_recovery_key(backup_bytes, recovery_key));
  return restore_vault_from_bundle(folder, password, std::move(opened), security_mode, params, recovery_key,
                                   options);
}

Result<std::vector<std::uint8_t>> export_backup_with_params(
    Vault& vault, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key, const crypto::KdfParams& params) {
  // The header's recovery wrap and this key both go into the backup below; the check makes sure
  // that they belong together.
  if (!records::unwrap_vault_key_with_recovery_key(vault.header, recovery_key)) {
    return fail(VaultError::recovery_key_mismatch());
  }
  const std::vector<std::uint8_t> header_bytes = records::encode_vault_header(vault.header);
  // The clear key lives in this local until the return, as build_backup_file gets only a view of
  // it.
  crypto::SecretArray<32> key;
  crypto::unmask_vault_key(vault.key, key.span());
  return backup::build_backup_file(vault.db, key.span(), header_bytes, vault.header.vault_id,
                                   vault.header.version, vault.header.rekey_epoch,
                                   vault.header.recovery_wrapped_vk, passphrase, recovery_key, params,
                                   *vault.services.random);
}

Result<std::vector<std::uint8_t>> export_backup_file(
    Vault& vault, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key) {
  return export_backup_with_params(vault, passphrase, recovery_key, crypto::KdfParams::defaults());
}

}  // namespace kitewharf::vault_sync
