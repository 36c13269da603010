/*
 * Reads a tombstone's title and user name by fetching its sealed blob, opening it with the vault
 * key and decoding the content, with one fixed fallback for each step that fails.
 */
#include "core/vault/trash_view.h"

#include "core/crdt/entry_merge.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/records/entry_content_record.h"

namespace kitewharf::vault {

TombstoneLabels read_tombstone_labels(Vault& vault, const Uuid& entry_id) {
  TombstoneLabels unreadable{"(untitled)", ""};
  auto stmt = vault.db.prepare("SELECT encrypted_blob FROM entries WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, entry_id.to_string())) return unreadable;
  auto row = stmt->step();
  if (!row || !*row) return unreadable;
  const std::vector<std::uint8_t> blob = stmt->column_blob(0);
  if (blob.empty()) return unreadable;
  // The key is unmasked only after a non-empty blob was found, so a missing or emptied row never
  // brings it into memory here.
  crypto::SecretArray<32> key;
  crypto::unmask_vault_key(vault.key, key.span());
  auto opened = crypto::open_sealed(key.span(), blob, {});
  if (!opened) return unreadable;
  auto content = records::decode_entry_content(opened->span());
  if (!content) return unreadable;
  return TombstoneLabels{std::string(crdt::entry_field_str(*content, "title").value_or("(untitled)")),
                         std::string(crdt::entry_field_str(*content, "username").value_or(""))};
}

}  // namespace kitewharf::vault
