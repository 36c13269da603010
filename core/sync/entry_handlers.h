#pragma once
// The handlers of remote entry operations (Create, Update, Delete, DeleteReview), the step
// that turns a Delete from a revoked device into a pending review, and the row readers they
// share. The engine (engine.h) calls them after its checks, inside the batch's transaction;
// each decides a rejection before its first write.
//
// Rules for an entry row (id, encrypted_blob = sealed EntryContent, row stamp R = hlc_wall /
// hlc_logical / hlc_device, deleted, deleted_at, created_at). They make the row a function of
// the set of operations applied, whatever order they arrive in:
//   1. Content: every field is last-writer-wins over the fields of every Create payload and
//      every Update delta of the entry (`set_field_lww`). A tombstoned row still merges them,
//      so a restored entry shows the same content everywhere.
//   2. Row stamp: R is the greatest stamp among the entry's Creates and the Updates that won
//      their field; it never goes down.
//   3. Deletion: a Delete at d deletes the row when d >= R (a tie deletes); an approving
//      DeleteReview counts as a Delete at its own stamp. Let M be the greatest stamp of the
//      entry's logged deletions: the row is deleted exactly when M >= R,
//      and then deleted_at is M's wall time (so a later Delete moves it forward). When a
//      Create or a winning Update raises R above M, the row comes back (deleted = 0,
//      deleted_at NULL). M is found again through deleted_at: the logged Deletes of the entry
//      in that millisecond.
//   4. created_at is the earliest wall time of the entry's Creates.
//   5. A purge removes rows but not their operations, and leaves a mark (vault_meta key
//      kPurgedEntryMetaPrefix + id). A Create that meets no row but the mark (a restore made
//      elsewhere of an entry purged here) rebuilds the row from every logged operation of the
//      entry, so it holds what a device that never purged holds: the same content and
//      created_at, not only what the restoring payload carries.
//   6. Arrival before the entry: an Update or Delete for an entry without a row is logged,
//      counted as applied and held (quarantine.h); the Create that makes the row runs every
//      held operation of the entry against it, so an edit or a deletion is never lost to the
//      order in which the devices' batches come in.
// Conflicts: an Update that overwrites an existing field records the previous value, one that
// loses records its own value (`record_conflict`, the value sealed, resolved_at = the
// operation's wall time, source_op = its tracking id). A local mark such as `favorite` or
// `last_accessed` is never written here.
//
// Outcomes: Create Applied, or Superseded when the row stays deleted; Update Applied when
// it wins on a live row or brings the row back, Superseded when it loses or the row stays
// deleted; Delete Applied, or Superseded when older than R; DeleteReview and the pending
// review Applied.
//
// Errors (the batch stops; the engine undoes the handler's writes):
//   "invalid header: Create op missing entry_id" (also Update, Delete) and
//   "invalid header: DeleteReview op missing payload";
//   WrongPasswordOrTampered when a stored blob does not open under the vault key;
//   Serialization "entry decode: {}", "delta decode: {}" for a stored blob or a held
//   operation, "delete review payload: {}";
//   EncryptionFailed from sealing; Database.
// Rejections:
//   a Delete meeting a row whose hlc_device is not a UUID is Rejected with "entry has invalid
//   hlc_device UUID";
//   a Create or Update whose own payload opens under none of the keys held is Rejected with
//   "payload sealed under a vault key not held here", and one whose payload opens but does not
//   decode with the decoder's text ("serialization error: entry decode: {}" / "... delta decode:
//   {}"). The payload is the author's signed word: one that no key here opens or no reader here
//   reads is refused in its place, not an error that stops every batch carrying it. Its
//   author's counter stays below it, so that it comes again (sealed under a key announced at a
//   seq this device holds another version of, it applies once that announcement is issued
//   again and arrives).
//
// Secrets: opened contents and deltas live in SecretBytes and are zero-filled when dropped;
// the vault key is only borrowed from the context.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/hlc.h"
#include "core/crypto/secret.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"
#include "core/sync/apply_types.h"

namespace kitewharf::sync {

// The vault_meta key prefix of the mark a purged entry row leaves (rule 5), followed by the
// entry id.
inline constexpr std::string_view kPurgedEntryMetaPrefix = "purged_entry:";

[[nodiscard]] Result<OpApplyResult> apply_create_op(ApplyContext& ctx, const records::Operation& op);
[[nodiscard]] Result<OpApplyResult> apply_update_op(ApplyContext& ctx, const records::Operation& op);
[[nodiscard]] Result<OpApplyResult> apply_delete_op(ApplyContext& ctx, const records::Operation& op);

// The decision of a delete review travels as the DeleteReviewDecisionPayload JSON in
// `field_key`; an operation whose entry_id names another entry than the payload is Rejected
// "delete review target mismatch (entry_id != payload.entry_id)". Approve: a deletion under
// rule 3 at the review operation's own stamp, like a Delete (held when the entry has no row
// yet, rule 6), so that a later edit revives the entry and an earlier one does not, whatever
// the arrival order (the reviewing device also signs a Delete right after it). Either way
// the review row (keyed by the payload's source_tracking_id) takes the decision; a review
// never queued here is created in its decided state.
[[nodiscard]] Result<OpApplyResult> apply_delete_review_op(ApplyContext& ctx, const records::Operation& op);

// Whether a DeleteReview field_key is a readable payload that approves the deletion.
[[nodiscard]] bool approves_deletion(const std::optional<std::string>& field_key);

// A Delete whose author is revoked: the entry is left alone and a 'pending' review is stored
// (one per source tracking id) for the user to decide.
[[nodiscard]] Result<OpApplyResult> queue_pending_delete_review(ApplyContext& ctx,
                                                                const records::Operation& op);

// Inserts one conflict_history row with a fresh random id.
[[nodiscard]] Status record_conflict(ApplyContext& ctx, const Uuid& entry_id, std::string_view field_key,
                                     std::span<const std::uint8_t> sealed_old_value, const Uuid& source_op,
                                     std::uint64_t resolved_at);

// A copy of a field value (kept for the conflict row while the content changes).
[[nodiscard]] crypto::SecretBytes clone_field_bytes(std::span<const std::uint8_t> value);

// One entries row as the handlers read it ("SELECT encrypted_blob, hlc_wall, hlc_logical,
// hlc_device, deleted, deleted_at, created_at FROM entries WHERE id = ?1"): none when there is
// no row. `stamp_device_valid` is false when hlc_device is not a UUID (the stamp then carries
// the nil id). NULL `deleted` reads as live; a NULL or negative deleted_at as 0.
struct EntryRow {
  std::vector<std::uint8_t> encrypted_blob;
  crdt::Hlc stamp{};
  bool stamp_device_valid = true;
  bool deleted = false;
  std::uint64_t deleted_at = 0;
  std::int64_t created_at = 0;
  // The deleted and deleted_at columns exactly as stored (NULL kept), so that a write that
  // leaves them as they are need not touch them or their index.
  std::optional<std::int64_t> stored_deleted;
  std::optional<std::int64_t> stored_deleted_at;
};
[[nodiscard]] Result<std::optional<EntryRow>> query_entry_row(store::StatementCache& sql,
                                                              const Uuid& entry_id);

// Puts the four entry handlers into their slots.
void register_entry_handlers(HandlerTable& table);

}  // namespace kitewharf::sync
