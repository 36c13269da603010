#pragma once
// The read side of the entries beyond single-entry reads: the id lists the views show (live,
// favourite, recently used), the two local-only marks of an entry (favourite, last access),
// the CSV export of all live entries, and the list of entries whose password is older than a
// number of days.
//
// Local-only marks: `entries.favorite` (1 favourite, 0 or NULL not) and
// `entries.last_accessed` (ms since the Unix epoch, NULL when never used) belong to this
// device alone: no operation is signed for them, no snapshot or entry content carries them,
// and editing, deleting and restoring an entry leave them as they are.
//
// Inactivity gate (pass_inactivity_gate, local_write.h):
//   list_live_entry_ids, export_entries_csv, list_password_ages   gate (AutoLocked, nothing read)
//   touch_entry_accessed                                          refreshes the activity time, no gate
//   list_favorite_entry_ids, list_recent_entry_ids, flip_favorite neither
//
// "Now" is the vault's wall clock (VaultServices::clock) in ms since the Unix epoch; a
// reading before 1970 counts as 0.
//
// Errors: a failed statement is `Database` and a listing then returns nothing (no partial
// list); a stored id that is not UUID text fails a listing with `Serialization`
// "entry id is not a UUID: {text}" (this program only ever stores UUID text there).
// Thread-safety: the caller holds the session lock; the vault is used by one thread.
// Secrets: the export's text holds every exported password and one-time secret in clear:
// wipe it (crypto::secure_zero) once it has been written out. Nothing here logs.

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/import/layouts.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

inline constexpr std::int64_t kMsPerDay = 86'400'000;

// Ids of the live entries, newest creation first (`created_at` descending). Gate.
[[nodiscard]] Result<std::vector<Uuid>> list_live_entry_ids(Vault& vault);

// Ids of the live favourites, latest row stamp first (`hlc_wall` descending: the time of the
// entry's last synchronised change, not of the marking). No gate.
[[nodiscard]] Result<std::vector<Uuid>> list_favorite_entry_ids(Vault& vault);

// Ids of the live entries with a recorded access, most recent access first, at most `limit`
// (0 gives an empty list; a limit beyond the count gives them all). No gate.
[[nodiscard]] Result<std::vector<Uuid>> list_recent_entry_ids(Vault& vault, std::uint64_t limit);

// Records a use of the entry (display, password copy, one-time code): last_accessed = now.
// Refreshes the vault's activity time without the gate. An id without a row changes nothing
// and is no error; a tombstone is updated like a live entry. Errors: Database.
[[nodiscard]] Status touch_entry_accessed(Vault& vault, const Uuid& entry_id);

// Flips the favourite mark of a live entry and returns the new state (NULL reads as not a
// favourite, so the first flip gives true). Errors: EntryNotFound with the id when there is
// no live row or its read fails (the mark is unchanged); Database when the update fails.
[[nodiscard]] Result<bool> flip_favorite(Vault& vault, const Uuid& entry_id);

// The generic CSV of every live entry, newest creation first (import::render_entries_csv):
// each row holds the entry's fields "title", "username", "password", "url", "notes",
// "totp_secret", "category" and "tags" that it has; other fields are not exported and an
// entry with none of the eight gives no row; an entry gone between listing and reading is
// skipped. The entries are read first; then any format but GenericCsv fails with
// `Serialization` "format {variant name} is import-only". Gate; the errors of reading an
// entry (get_entry_content) pass through unchanged.
[[nodiscard]] Result<std::string> export_entries_csv(Vault& vault, import::ImportFormat format);

// One stale password: the entry's title ("(untitled)" when the field is missing or not valid
// UTF-8; an empty title stays empty), its id and the whole days since its last password
// change.
struct PasswordAgeRow {
  std::string title;
  Uuid entry_id{};
  std::uint64_t age_days = 0;
};

// The live entries whose password is at least `min_age_days` old, oldest change first. The
// last change is the newest wall time of a Create or Update operation (of any device) on the
// field "password" of the entry, else its `created_at`; age = now - change, 0 when the change
// lies in the future. Only entries whose content has a "password" field holding valid UTF-8
// (an empty one counts) are listed. Gate. Errors: Database; Serialization for a stored id
// that is not UUID text; the error of reading an old-enough entry.
[[nodiscard]] Result<std::vector<PasswordAgeRow>> list_password_ages(Vault& vault,
                                                                     std::uint64_t min_age_days);

}  // namespace kitewharf::vault
