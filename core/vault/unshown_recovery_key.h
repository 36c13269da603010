#pragma once
// The mark of a vault whose recovery key was never shown.
//
// A new vault's recovery key is shown once, in the answer of the command that made it (a
// create, or a restore that drew a new key). The vault is placed before that answer, so a
// process killed in between - even in the instant after the placing - would leave a vault
// whose recovery key nobody saw. Its build therefore writes a mark into the new vault's
// database before it is placed (device_folder.h), so that the mark arrives with the vault in
// the one placing step; the command takes it away once its answer is out.
//
// An unlock that finds the mark replaces the recovery key nobody saw (`replace_unshown_
// recovery_key`: a new key, the vault key sealed under it, vault.header written crash-safely),
// answers with the new key, and takes the mark away only after that answer. A process killed
// anywhere leaves one of:
//   - the old key and the mark (before the header write): the next unlock draws again;
//   - a new key nobody saw yet and the mark (after the write, before the answer): likewise;
//   - the shown key and the mark (after the answer, before the mark went): the next unlock
//     shows yet another, and the one shown before no longer opens;
//   - the shown key and no mark.
// The mark is the vault_meta row "recovery_key_unshown" holding the text "1", inside the
// encrypted database: only a holder of the vault key can set it, so neither another local
// user nor a folder put back from elsewhere makes an unlock change the recovery key. It is a
// device's own row: never synced, never in a backup.
//
// Errors: Database for the row's statements; those of `records::rewrap_recovery_key`.
// Threads: on the thread that holds the vault. Secrets: the new recovery key is returned in a
// SecretBytes, to be shown once and dropped.

#include <optional>
#include <string_view>

#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/store/db.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

inline constexpr std::string_view kMetaRecoveryKeyUnshown = "recovery_key_unshown";

// Sets the mark on a vault database (a new vault's, before it is placed).
[[nodiscard]] Status mark_recovery_key_unshown(store::Database& db);

// Whether the vault carries the mark.
[[nodiscard]] Result<bool> recovery_key_unshown(Vault& vault);

// For a marked vault, a new recovery key whose wrap is on disk in vault.header (the mark
// stays); none for a vault without the mark, which is left as it was, and none when the header
// cannot be written for lack of room (ENOSPC, EDQUOT): the vault still opens, its header and
// mark unchanged, and the next unlock draws again. Io `vault_folder_moved()` (vault.h) when
// the folder's name no longer leads to the held folder, with nothing written.
[[nodiscard]] Result<std::optional<crypto::SecretBytes>> replace_unshown_recovery_key(Vault& vault);

// Takes the mark away, once the answer that showed the recovery key is out.
[[nodiscard]] Status clear_recovery_key_unshown(Vault& vault);

}  // namespace kitewharf::vault
