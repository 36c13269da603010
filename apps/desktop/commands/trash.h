#pragma once
// The trash commands (synchronous, guarded: session_rules.h):
//   list_deleted_entries(advanced? = false)
//       [DeletedEntryRow] newest deletion first: tombstones younger than 30 days, and with
//       `advanced` those younger than 60 days (core/vault/trash.h);
//       DeletedEntryRow {id, title, username, deleted_at_ms, age_days, advanced}: title
//       "(untitled)" and an empty user name when the row cannot be read; age_days the whole
//       days since deletion (0 for a deletion in the future); now from the vault's clock
//   recover_deleted_entry(entryId, advanced? = false)
//       null; restores the tombstone (advanced: within 60 days, else within 30) and
//       re-indexes it at once
//   purge_tombstones
//       null; removes the tombstones older than 60 days
//   list_pending_delete_reviews
//       [DeleteReviewRow] the deletions held back from revoked devices, newest request first
//       (core/vault/delete_reviews.h); DeleteReviewRow {review_id, entry_id, source_device_id,
//       source_seq, source_tracking_id, requested_at_ms}
//   resolve_pending_delete_review(reviewId, approve)
//       null; approves (the entry goes to the trash and leaves the search index) or rejects
//       the review, announcing the decision as signed operations
// Errors: "invalid UUID: {}", "trash: {}", "clock: {}", "recover: {}", "purge: {}",
// "delete review list: {}", "delete review resolve: {}" (with the vault error's text, e.g.
// "recover: invalid header: entry is not deleted").

#include "apps/desktop/commands/dispatcher.h"

namespace kitewharf::app {

void add_trash_commands(Dispatcher& dispatcher);

}  // namespace kitewharf::app
