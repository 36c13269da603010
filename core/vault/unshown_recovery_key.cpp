#include "core/vault/unshown_recovery_key.h"

#include "core/records/header.h"
#include "core/vault/settings.h"

namespace kitewharf::vault {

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
  KW_TRY_ASSIGN(crypto::SecretBytes key, records::rewrap_recovery_key(vault.header, vault.header_path(),
                                                                      vault.key, *vault.services.random));
  return std::optional<crypto::SecretBytes>(std::move(key));
}

Status clear_recovery_key_unshown(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("DELETE FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, kMetaRecoveryKeyUnshown));
  return stmt.run();
}

}  // namespace kitewharf::vault
