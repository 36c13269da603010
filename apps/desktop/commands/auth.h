#pragma once
// The vault lifecycle commands: creating, opening, locking, recovering, re-passwording,
// backing up and restoring a vault.
//
// Commands (kind and arguments: catalogue.cpp):
//   create_vault(path, password)          RecoveryKeyInfo of the new vault
//   unlock(path, password)                null; RecoveryKeyInfo of a new key for a vault whose
//                                         recovery key was never shown (below)
//   lock                                  null; an empty slot is no error
//   is_unlocked                           true / false; drops an idle session, never refreshes
//   normalize_recovery_key(input)         RecoveryKeyInfo
//   confirm_recovery_key_saved [guarded]  null; the page's word that the person dismissed the
//                                         display of a recovery key (below); taken even from a
//                                         session gone idle meanwhile, which then still locks
//   unlock_with_recovery_key(path, recoveryKeyInput, newPassword)   null (or as unlock)
//   change_master_password(currentPassword, newPassword)            null
//   export_backup(outputFilePath, backupPassphrase, recoveryKeyInput)   BackupResult
//   get_backup_reminder_status            BackupReminderStatus
//   enable_biometric_unlock / disable_biometric_unlock   null (secure unlock on / off for the
//                                         open vault's folder; a missing credential is no error)
//   biometric_status(vaultPath)           BiometricStatus; never fails, takes no lock
//   unlock_with_biometric(path)           null (or as unlock)
//   restore_vault(path, password, backupFilePath, backupPassphrase?, recoveryKeyInput?,
//                 securityMode)           RestoreResult (always a security restore)
// Every opening command ends with `install_session` after all its slow work: lock the slot
// ("lock error: {}" when poisoned), record the folder as the last vault path, replace any
// open session with the new one. A lock that came after the command's call arrived (the lock
// command, the bridge's, the page's end; session.h, invariant 6) wins: the command installs
// nothing and fails with "Vault is locked" (a create or restore first takes its vault away
// again, as for any failure before its answer). `create_vault` and `restore_vault` do their counting,
// indexing and recording on the vault while it is still staged (folder_build.h), so that the
// vault appears in its folder only right before the answer that shows its recovery key; the
// staging folder is cleared after the answer.
//
// Session rules. Every command that works on the open vault applies the inactivity test of
// `require_session`: an idle session is dropped with the auto-lock text. User actions
// (`change_master_password`, `export_backup`) count as activity; the page's timer-driven
// status polls (`is_unlocked`, `get_backup_reminder_status`) pass the same test through
// `check_session`, which never refreshes the activity time, so a window left open with only
// its polls running still locks after 300 seconds. The command layer tells the two apart by
// command: a poll command's body never refreshes, whatever page sends it.
//
// The recovery key is never lost: when anything after the vault files were written fails
// (creating, counting, indexing, installing), the files this command wrote are removed again
// (and the folders it created), so a vault survives only when its recovery key was answered.
// Every new vault carries the mark of an unshown recovery key (core/vault/unshown_recovery_
// key.h), placed with it. An answer handed over is not a key seen: the mark goes only with
// `confirm_recovery_key_saved`, which the page sends when the person dismisses the display.
// Every unlock of a vault still carrying it (a process or page that ended anywhere before that
// word) first replaces the recovery key (the new wrap on disk before the answer) and answers
// the new key's RecoveryKeyInfo as create_vault does; the page says that this key replaces the
// earlier one, which may have been seen and no longer recovers. A failure of that replacement
// fails the unlock with its command's failure text.
//
// Secure unlock files the vault key, as 44 characters of standard base64, in the credential
// store under service "Kitewharf" and account "vault:{path}" (the folder exactly as the
// opening command received it). Reading it back is strict: "=" padding complete, no stray
// bits ("Invalid secure unlock credential encoding: {what} at {offset}"), 32 bytes exactly.
//
// Secrets: passwords and recovery keys are never put into error texts; recovery key copies
// are zero-filled on every path.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apps/desktop/commands/dispatcher.h"
#include "core/common/atomic_file.h"
#include "core/crypto/kdf.h"
#include "core/crypto/secret.h"
#include "core/vault/vault.h"
#include "platform/credentials/credential_store.h"

namespace kitewharf::app {

// Test support: a step of a lifecycle command that a test may make fail. `fail_at` is called
// before each step with its name and fails the command at that step when it answers true.
using LifecycleFaultHook = std::function<bool(std::string_view step)>;

struct AuthPlaces {
  std::optional<std::filesystem::path> config_file;              // last_vault_path; nullopt: not recorded
  crypto::KdfParams kdf = crypto::KdfParams::defaults();         // new vaults and restores
  crypto::KdfParams backup_kdf = crypto::KdfParams::defaults();  // backup export
  vault::VaultServices services;                                 // clocks of opened vaults
  LifecycleFaultHook fail_at;                                    // empty in production
  // Passed to the restore's crash-safe writes (vault_backup.h); empty in production.
  std::function<Status(AtomicWriteStep)> after_write_step;
  // Where secure unlock files vault keys; null: the Secret Service (libsecret_store.h).
  std::shared_ptr<platform::CredentialStore> credentials;
  // The record of writes under way that the backup export enters (pending_writes.h); nullopt:
  // none.
  std::optional<std::filesystem::path> pending_writes;
};

void add_auth_commands(Dispatcher& dispatcher, AuthPlaces places);

// Reads a typed recovery key (24 words when it holds a U+0020 space, else 64 hex digits);
// the 32 bytes, or the command's error text.
[[nodiscard]] tl::expected<crypto::SecretBytes, std::string> parse_recovery_key_input(std::string_view text);

// Strict standard base64 (see above); the bytes, or "{what} at {offset}".
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> decode_strict_base64(
    std::string_view text);

// Current system time in epoch milliseconds, 0 before the epoch.
[[nodiscard]] std::uint64_t now_ms_or_zero();

}  // namespace kitewharf::app
