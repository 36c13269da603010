/*
 * Sets, reads and clears a marker row in vault_meta, and uses it to decide whether an unlock draws
 * a new recovery key. Replacing the key leaves the marker alone; the caller clears it in a
 * separate step.
 */
#include "core/vault/unshown_recovery_key.h"

#include <cerrno>
#include <system_error>

#include "core/records/header.h"
#include "core/vault/settings.h"

namespace kitewharf::vault {
namespace {

bool disk_full(const VaultError& error) {
  if (error.kind() != VaultError::Kind::Io) return false;
  const std::error_code code = error.io_code();
  // std::errc has no value for an exceeded quota, so EDQUOT is compared as a raw code.
  return code == std::errc::no_space_on_device || code == std::error_code(EDQUOT, std::generic_category());
}

}  // namespace

Status mark_recovery_key_unshown(store::Database& db) {
  return store_meta_text(db, kMetaRecoveryKeyUnshown, "1");
}

Result<bool> recovery_key_unshown(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT 1 FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, kMetaRecoveryKeyUnshown));
  return stmt.step();
}

Result<std::optional<crypto::SecretBytes>> replace_unshown_recovery_key(Vault& vault) {
  KW_TRY_ASSIGN(const bool marked, recovery_key_unshown(vault));
  if (!marked) return std::optional<crypto::SecretBytes>();
  // Must come before the rewrap, which writes the header to disk.
  KW_TRY(check_folder_in_place(vault));
  auto key =
      records::rewrap_recovery_key(vault.header, vault.header_path(), vault.key, *vault.services.random);
  // A full disk only puts the new key off: the header and the mark stay as they were, and the
  // next unlock draws again.
  if (!key && disk_full(key.error())) return std::optional<crypto::SecretBytes>();
  if (!key) return tl::unexpected(std::move(key.error()));
  return std::optional<crypto::SecretBytes>(std::move(*key));
}

Status clear_recovery_key_unshown(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("DELETE FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, kMetaRecoveryKeyUnshown));
  // Deleting a row that does not exist is no error in SQLite, so clearing an unmarked vault does
  // no harm.
  return stmt.run();
}

}  // namespace kitewharf::vault
