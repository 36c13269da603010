#pragma once
// Owner-only access to a vault folder and its files.
//
// A vault folder is 0700 and every file in it 0600: the files are encrypted, but their sizes,
// times and the wrapped keys in vault.header are still nobody else's business, and a folder
// others may write to lets them swap files. New vaults are made that way (`init_vault`
// narrows the folder to 0700, `store::open_vault_db` creates vault.db as 0600, and SQLite
// gives its journal files the database's mode). An existing vault opened with wider modes is
// narrowed here rather than refused, so that a vault copied with the wrong mode keeps working.
//
// `narrow_vault_permissions(folder, diagnostics)`: removes every group and other permission
// bit from the folder and from those of its files that exist as regular files (links are
// left alone): vault.header, vault.db, vault.db-journal, vault.db-wal, vault.db-shm,
// device.key, device.exchange.key. When it narrowed anything it writes one line,
// "vault permission self-check warning (mode): narrowed to owner-only access: {names}", the
// names in that order ("." for the folder) separated by ", "; a chmod that fails is named
// the same way with " (failed: {error})". Never fails. Thread-safety: touches only the file
// system; callers serialise opens of one folder.

#include <filesystem>
#include <ostream>

namespace kitewharf::vault {

void narrow_vault_permissions(const std::filesystem::path& folder, std::ostream& diagnostics);

}  // namespace kitewharf::vault
