#pragma once
// Opening a vault folder: the folder plus one secret (the master password, the vault key
// itself, or the recovery key) becomes a `Vault`.
//
// Steps shared by every way in:
//   1. folder self-check (`check_vault_dir_permissions`: a folder that is not there gives a
//      warning line only, never a failure; it is not made);
//   2. the folder held open (`hold_folder`, vault.h: Io `process_files_unavailable()` without
//      /proc), and from here on every file reached through that descriptor, never by the
//      folder's name again; the opened vault keeps it until it is dropped;
//      read and decode vault.header; once it decodes, the folder and its vault-named files are
//      narrowed to owner-only access (vault_permissions.h; warning lines only). A folder whose
//      header is missing or does not decode keeps every mode: a failed open of a folder that
//      holds no vault (a group's shared folder) takes no access from anyone;
//   3. obtain the vault key (password: Argon2id + unwrap; recovery key: unwrap; or given);
//   4. open vault.db with the vault key and migrate it (a missing vault.db is created empty
//      with the full schema); a wrong key fails the database's key check;
//   5. open device.key (required) and device.exchange.key (a check only: a present file that
//      does not open fails, a missing one is fine; the secret is not kept);
//   6. last sequence number = the highest own seq in op_log (0 when none);
//   7. clock = hlc_now, vault key masked into a ProtectedKey, last activity = now, inactivity
//      timeout 300 s; what interrupted builds of this folder left is taken away
//      (`clear_interrupted_builds`, folder_build.h) - only once the folder opened with its key,
//      never on a failed open;
//   8. with the master password only: adopt a re-key another device announced
//      (`finish_pending_rekey`, rotation.h).
// Before step 3, an interrupted vault-key rotation of this folder is finished, or rolled back
// when it never started (`recover_interrupted_rotation`, rotation.h; the design is in
// core/rekey/rekey.h), with the password or the recovery key; `open_vault_with_key` refuses
// such a folder with RekeyInProgress instead.
// Any failing step returns its error at once; everything opened so far is closed and the
// clear vault key is wiped on every path (it lives in a SecretBytes).
//
// Errors:
//   vault.header missing/unreadable            Io
//   header does not decode                     InvalidHeader "header read: ..."
//   wrong password, wrong vault key            WrongPasswordOrTampered
//   wrong recovery key (recovery unlock)       RecoveryKeyMismatch
//   device.key missing                         InvalidHeader "device key not found: ..."
//   a device key file that does not open       WrongPasswordOrTampered
//   new password shorter than 8 bytes          PasswordTooShort (open_vault_with_recovery_key)
//   database failures                          Database
// A failed open changes nothing on disk except the leftovers step 0 takes away, the folder
// the self-check creates and a vault.db that did not exist (created empty by step 4);
// `open_vault_with_recovery_key`
// also keeps the rewritten header once the new password has been set.
//
// Opening runs Argon2id and SQLite on the calling thread. Opening the same folder twice is
// allowed; SQLite's file locking with its 5-second busy timeout arbitrates.
// Secrets: passwords and keys are only read, never stored or logged.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

// Opens with the master password.
[[nodiscard]] Result<Vault> open_vault(const std::filesystem::path& folder,
                                       std::span<const std::uint8_t> password,
                                       const VaultServices& services = {});

// Opens with the vault key itself (from the credential store, or to re-open an unlocked
// vault for a separate task). No re-key completion; a folder with an interrupted rotation
// gives RekeyInProgress with the stored phase.
[[nodiscard]] Result<Vault> open_vault_with_key(const std::filesystem::path& folder,
                                                std::span<const std::uint8_t, 32> vault_key,
                                                const VaultServices& services = {});

// Opens with the recovery key; a key that does not open the recovery wrap gives
// RecoveryKeyMismatch. Finishes an interrupted rotation, but adopts no pending re-key
// (that needs the password).
[[nodiscard]] Result<Vault> unlock_vault_with_recovery_key(const std::filesystem::path& folder,
                                                           std::span<const std::uint8_t, 32> recovery_key,
                                                           const VaultServices& services = {});

// Forgotten password: opens with the recovery key, then sets `new_password` as the master
// password (new salt, new wrap, header rewritten; the recovery key stays valid), then
// finishes a pending re-key with the new password.
[[nodiscard]] Result<Vault> open_vault_with_recovery_key(const std::filesystem::path& folder,
                                                         std::span<const std::uint8_t, 32> recovery_key,
                                                         std::span<const std::uint8_t> new_password,
                                                         const VaultServices& services = {});

// Looks at the folder without making it; when it is not there as a folder, writes one line,
// "vault permission self-check warning (dir): " and the Io error's text, to the diagnostics
// stream and carries on. Examines no file and never fails.
void check_vault_dir_permissions(const std::filesystem::path& folder, std::ostream& diagnostics);

}  // namespace kitewharf::vault
