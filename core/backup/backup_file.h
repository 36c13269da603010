#pragma once
// The encrypted backup file: its fixed values, the four checks that make a decoded
// `BackupFile` usable, and the bounds on the Argon2id costs a file may ask for.
//
// A backup is one CBOR `BackupFile` (core/records/backup_records.h) whose key chain is
//   data key       32 random bytes, new for every backup
//   passphrase key Argon2id v19 (derive_master_key) over the passphrase's UTF-8 bytes with
//                  the file's `passphrase_salt` and `kdf_params`
//   passphrase_wrapped_dek    = seal(passphrase key, data key, kBackupPassphraseDekLabel)
//   recovery_wrapped_dek      = seal(recovery key,   data key, kBackupRecoveryDekLabel)
//   backup_wrapped_vault_key  = seal(data key, vault key,      kBackupVaultKeyLabel)
//   encrypted_bundle          = seal(data key, BackupBundle,   kBackupBundleLabel)
// (labels in core/crypto/labels.h; the associated data is the label alone). Writing is
// backup_export.h, opening and restoring backup_restore.h.
//
// Argon2id cost bounds. The costs are read from the file before anything in it is
// authenticated, so a damaged or hostile file could otherwise make the passphrase path
// allocate up to 4 TiB or run for hours. A file is refused when it asks for more than
//   m_cost 524,288 KiB (512 MiB), t_cost 16 passes, p_cost 8 lanes
// the same ceilings `derive_master_key` applies to a vault header (core/crypto/kdf.h), so a
// file is refused here, with this file's own text, exactly when its derivation would be;
// they admit the costs every export of this program uses (262144 KiB, 4, 2).
//
// Pure functions; thread-safe. Nothing here touches a secret.

#include <array>
#include <cstdint>
#include <span>

#include "core/common/vault_error.h"
#include "core/crypto/kdf.h"
#include "core/records/backup_records.h"

namespace kitewharf::backup {

// "KWBACKUP", the file's `magic`.
inline constexpr std::array<std::uint8_t, 8> kBackupMagic{'K', 'W', 'B', 'A', 'C', 'K', 'U', 'P'};
inline constexpr std::uint32_t kBackupFormatVersion = 2;
// A data key and a vault key are 32 bytes; sealed they are 72.
inline constexpr std::size_t kBackupKeySize = 32;

// The largest costs a backup file may ask for (see the top of the file).
inline constexpr crypto::KdfParams kMaxBackupKdfParams{crypto::kMaxKdfMemoryKib, crypto::kMaxKdfPasses,
                                                       crypto::kMaxKdfLanes};

// Refuses costs above kMaxBackupKdfParams with InvalidHeader "backup kdf_params exceed the
// accepted maximum: m_cost {m} (at most 524288 KiB), t_cost {t} (at most 16), p_cost {p} (at
// most 8)". Costs below Argon2id's minimums are left to `derive_master_key`.
[[nodiscard]] Status check_backup_kdf_bounds(const crypto::KdfParams& params);

// Decodes and checks a backup file, in this order (the first failure is returned):
//   1. the bytes decode as a BackupFile (trailing bytes ignored; nesting at most 256):
//      InvalidHeader "backup file: {reader's error}"
//   2. magic == "KWBACKUP":        InvalidHeader "not a Kitewharf backup"
//   3. format_version == 2:        InvalidHeader "unsupported backup format version {v}
//                                  (expected 2)"
//   4. backup_wrapped_vault_key not empty (a missing key reads as empty): InvalidHeader
//      "missing backup_wrapped_vault_key (legacy backup format is unsupported or file is
//      corrupted)"
// Earlier formats are refused, never converted. The costs are not judged here (only the
// passphrase path uses them; see `check_backup_kdf_bounds`).
[[nodiscard]] Result<records::BackupFile> decode_backup_file(std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::backup
