#pragma once
// Writing a backup: `build_backup_file` turns the open vault's shared tables into the bytes of
// one backup file (format and key chain in backup_file.h); `write_backup_file` puts them on
// disk without ever risking the backup already there.
//
// `build_backup_file`, in this order (the first failure is returned unchanged):
//   1. rows of entries (by id), devices (by device_id), agents (by agent_id) and policies (by
//      policy_id), one statement each, none filtered (tombstones, revoked devices and agents
//      of every status included);
//   2. the newest snapshot's version vector over all devices (created_at, then id,
//      descending), decoded;
//   3. op_log by (device_id, seq); 4. with a vector from step 2, only the operations it does
//      not cover are kept: an operation whose device_id is not a UUID always, else exactly
//      when its seq is above the vector's counter for that device (absent = 0);
//   5. every checkpoint by (device_id, timestamp);
//   6. the bundle encoded; 7. a new random data key; 8. the bundle and 9. the vault key
//      sealed under it; 10. a new random salt; 11. the passphrase key derived with the given
//      costs; 12. the data key sealed under it and 13. under the recovery key; 14. the file
//      encoded and returned.
// Nothing else is carried (no settings, no local tables, no device key files). The
// statements run outside a transaction; the caller holds the session, so nothing changes
// the tables between them. Nothing in the vault is changed.
//
// Column types as read: the times of entries, agents, policies and checkpoints must be
// non-negative integers and entries.hlc_logical must fit 32 bits; `deleted` and `revoked`
// are integers (non-zero is true); deleted_at, entry_id, field_key and both audit-anchor
// columns may be NULL; op_log's integers, state_hash_version and audit_anchor_timestamp are
// taken as stored (signed 64-bit) and written in the record's widths; text and blob columns
// must hold text and blobs. Anything else fails with a Database error naming the column.
//
// Errors (format_vault_error texts):
//   "database error: ..."                               any statement, any column type
//   "serialization error: backup snapshot version_vector decode: VV deserialization: ..."
//   "encryption failed: argon2 params: ..." / "argon2 hash: ..."  the passphrase key
//   "encryption failed: xchacha20: ..."                 sealing
// The recovery key is not checked here: the caller must have proved it against the vault
// (export_backup_file in core/vault_sync/vault_backup.h does).
//
// Secrets: the vault key, passphrase and recovery key are only read; the data key, the
// passphrase key and the bundle plaintext are wiped when the call ends, on every path.
// The returned file holds only ciphertext and public parameters.
// Thread-safety: uses the connection it is given, on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/common/atomic_file.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/kdf.h"
#include "core/store/db.h"

namespace kitewharf::backup {

// The `version_vector` bytes of the newest snapshot of any device, or nullopt when there is
// none (distinct from every Database error).
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> query_latest_snapshot_version_vector(
    store::Database& db);

// The bytes of a new backup file (steps above). `random` gives the data key, the salt and
// the nonces; production passes the operating system's generator.
[[nodiscard]] Result<std::vector<std::uint8_t>> build_backup_file(
    store::Database& db, std::span<const std::uint8_t, 32> vault_key,
    std::span<const std::uint8_t> header_bytes, const Uuid& vault_id, std::uint32_t version,
    std::uint64_t rekey_epoch, std::span<const std::uint8_t> recovery_wrapped_vk,
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t, 32> recovery_key,
    const crypto::KdfParams& costs, RandomSource& random = os_random());

// Writes a backup file to `path` (mode 0600) by the crash-safe replacement of
// core/common/atomic_file.h: temporary file in the same folder, fsync, rename, fsync the
// folder. A failure or a crash at any step leaves an earlier backup at `path` byte for byte
// as it was. The parent folder must exist. Errors: Io. `options` is for tests that
// interrupt the write; production passes none.
[[nodiscard]] Status write_backup_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                       const AtomicWriteOptions& options = {});

}  // namespace kitewharf::backup
