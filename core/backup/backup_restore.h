#pragma once
// Opening a backup file (with its passphrase or with the vault's recovery key) and writing
// the restorable rows of its bundle into a new vault's database. The vault store's restore
// (core/vault_sync/vault_backup.h) builds the new vault folder around these.
//
// Opening (the key chain is in backup_file.h):
//   `open_backup_with_passphrase`: decode_backup_file; the costs checked against
//     kMaxBackupKdfParams (before any memory is taken for them); the passphrase key derived;
//     passphrase_wrapped_dek opened; then `open_backup_bundle`.
//   `open_backup_with_recovery_key`: decode_backup_file; recovery_wrapped_dek opened with
//     the recovery key; then `open_backup_bundle`.
//   `open_backup_bundle`: the data key must be 32 bytes; encrypted_bundle opened and decoded;
//     backup_wrapped_vault_key opened; the vault key must be 32 bytes.
// Everything is authenticated before it is decoded or handed out.
//
// Errors (format_vault_error texts):
//   "invalid header: backup file: {reader}", "invalid header: not a Kitewharf backup",
//   "invalid header: unsupported backup format version {v} (expected 2)",
//   "invalid header: missing backup_wrapped_vault_key (...)"     decode_backup_file
//   "invalid header: backup kdf_params exceed the accepted maximum: ..."   costs too high
//   "encryption failed: argon2 params: ..." / "... argon2 hash: ..."      derive_master_key
//   "incorrect master password or header tampered"   wrong passphrase, wrong recovery key,
//                                                    any altered sealed value (one text)
//   "invalid key length: expected 32, got {n}"       a data key or vault key of n bytes
//   "serialization error: backup bundle decode: {reader}"   an authenticated bundle that is
//                                                    not a BackupBundle
//
// Secrets: the passphrase and recovery key are only read. The passphrase key, the data key
// and the bundle plaintext live in SecretBytes and are wiped on every path; the vault key is
// returned in a SecretBytes (the caller's to drop). The decoded bundle itself holds only
// ciphertext, public keys and signatures.
// Thread-safety: the openers are pure; `restore_backup_rows` uses the connection it is given.

#include <cstdint>
#include <span>

#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/records/backup_records.h"
#include "core/records/header.h"
#include "core/store/db.h"

namespace kitewharf::backup {

// An opened backup: its bundle and the 32-byte vault key the file carries.
struct OpenedBackup {
  records::BackupBundle bundle;
  crypto::SecretBytes vault_key;
};

// Opens the bundle of a decoded file with its data key (any length is accepted as input;
// a length other than 32 is the InvalidKeyLength error).
[[nodiscard]] Result<OpenedBackup> open_backup_bundle(const records::BackupFile& file,
                                                      std::span<const std::uint8_t> data_key);

// Opens a backup file with the passphrase chosen at export (its bytes exactly as given; the
// caller trims).
[[nodiscard]] Result<OpenedBackup> open_backup_with_passphrase(std::span<const std::uint8_t> file_bytes,
                                                               std::span<const std::uint8_t> passphrase);

// Opens a backup file with the vault's recovery key.
[[nodiscard]] Result<OpenedBackup> open_backup_with_recovery_key(
    std::span<const std::uint8_t> file_bytes,
    std::span<const std::uint8_t, records::kRecoveryKeySize> recovery_key);

// Writes the bundle's restorable rows, in one transaction: every policy (INSERT OR REPLACE,
// its five columns), then every entry (its eight carried columns; favourite, last access and
// password age take the table's defaults), then every agent (five columns, status always
// 'revoked', no name), each list in bundle order; a duplicate id inside one list keeps the
// later row. Devices, operations and checkpoints are not written. The first failing
// statement rolls everything back and returns its Database error: all rows or none.
[[nodiscard]] Status restore_backup_rows(store::Database& db, const records::BackupBundle& bundle);

}  // namespace kitewharf::backup
