#pragma once
// What the trash view shows of a tombstone: its title and user name, read from the sealed
// content the tombstone keeps.
//
// `read_tombstone_labels` opens the row's blob with the vault key (empty associated data) and
// decodes it. Title: the "title" field as text, "(untitled)" when absent or not UTF-8 (an
// empty title stays empty). User name: the "username" field, empty text when absent. Any
// failure on the way - no row, an empty blob, a failed query, opening or decoding - gives
// "(untitled)" and empty text: a trash listing never fails because one row is unreadable.
// No inactivity gate (the caller passed the session guard). Thread-safety: the caller holds
// the session lock. Secrets: the vault key is unmasked into a local SecretArray and wiped;
// the decrypted content is dropped (zero-filled) before return.

#include <string>

#include "core/common/uuid.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

struct TombstoneLabels {
  std::string title;
  std::string username;
};

[[nodiscard]] TombstoneLabels read_tombstone_labels(Vault& vault, const Uuid& entry_id);

}  // namespace kitewharf::vault
