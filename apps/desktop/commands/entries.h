#pragma once
// The entry commands, and the pieces the trash and entry-tool commands share with them.
//
// Commands (all synchronous and guarded: session_rules.h; the session lock is held for the
// whole body):
//   list_entries(sinceDigest?)          [EntrySummary] live entries, newest creation first;
//                                       with `sinceDigest` {digest, entries}: the listing's
//                                       digest (64 hex digits over every row shown) and its
//                                       rows, null when the digest is `sinceDigest`
//   list_recent(limit? = 20)            [EntrySummary] entries read, copied or shown, most
//                                       recent first, at most `limit`
//   list_favorites                      [EntrySummary] favourites, latest change first
//   search_entries(query, category?, tags?, fuzzyMaxDistance?, idsOnly?, inListing?)
//                                       [EntrySummary] in ranking order (core/search); the
//                                       category trimmed (blank: none), each tag trimmed and
//                                       lower-cased (empty ones dropped), distance min(d, 4) or 1;
//                                       with `idsOnly` the hits' ids alone; with `inListing` (a
//                                       listing's digest) {positions}: each hit's index in the
//                                       session's last listing, when that listing has this digest
//                                       and holds every hit, else {ids}
//   get_entry(entryId)                  EntryView; stamps the last access; `id` echoes the text
//   create_entry(entry: NewEntry)       the new id (random version 4): title always stored,
//                                       every other field only when not empty
//   update_entry(entryId, entry: UpdateEntry)
//                                       null; sets exactly the given fields (an empty text
//                                       included); a field given with its current value is
//                                       not re-stamped and logs no operation
//   delete_entry(entryId)               null; the entry goes to the trash
//   delete_entries_batch(entryIds, confirmPassword?)
//                                       number deleted; ids trimmed, sorted by bytes and made
//                                       distinct; more than 5 distinct ids need the master
//                                       password, checked by opening the vault a second time
//   toggle_favorite(entryId)            the new favourite state (local only, no operation)
// List rows come from the session's search index (ids it lacks are skipped); no entry is
// decrypted for them. EntrySummary: {id, title, username, url, category, favorite}.
//
// Errors: "invalid UUID: {reason}" (core/common/uuid_text.h; ids are not trimmed except in
// the batch), "list: {}", "recent: {}", "favorites: {}", "read: {}", "Entry not found",
// "create: {}", "update: {}", "delete: {}", "favorite: {}" (each with the vault error's text),
// "No entries provided" (before the session is looked at), "Secondary confirmation required
// for >5 deletes", "Secondary confirmation failed" (the cause is not shown). Texts never hold
// a field value or the password.
// Secrets: record arguments are wiped after use; EntryView answers carry the password and
// one-time secret in clear (that is what the page asked for).

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apps/desktop/commands/dispatcher.h"
#include "core/common/uuid.h"
#include "core/search/search_index.h"
#include "core/vault/entries.h"

namespace kitewharf::app {

void add_entry_commands(Dispatcher& dispatcher);

// An entry id argument, exactly as given; "invalid UUID: {reason}" otherwise.
[[nodiscard]] tl::expected<Uuid, std::string> parse_entry_id(std::string_view text);

// The pairs of `fields` the search index may see: all but "password" and "totp_secret".
[[nodiscard]] std::vector<search::FieldText> searchable_fields(const std::vector<vault::FieldInput>& fields);

// Re-indexes the live entry `id` from its stored content; a failed or empty read leaves the
// index as it was.
void reindex_entry(session::VaultSession& session, const Uuid& id);

}  // namespace kitewharf::app
