#pragma once
// Delete reviews: a deletion authored by a revoked device does not remove an entry on its
// own; the sync engine queues it in `pending_delete_reviews` (core/sync/entry_handlers.h) and
// the user decides here. Approving moves the entry to the trash, rejecting keeps it; either
// way the decision reaches the other devices as a signed DeleteReview operation, and an
// approval also as an ordinary Delete operation of this device.
//
// One decision is one transaction (local_write.h), so no reader ever sees a decision without
// its operations or the reverse:
//   approve  DeleteReview seq n+1 (stamp 1) and Delete seq n+2 (stamp 2 > stamp 1); the
//            entry tombstoned with deleted_at = stamp 2's wall time unless it already is;
//            the row "approved"
//   reject   DeleteReview seq n+1 (stamp 1); the entry untouched; the row "rejected"
// where n is this device's highest stored sequence number. The DeleteReview operation's
// field key is the DeleteReviewDecisionPayload text (op_payloads.h) with decided_at_ms =
// stamp 1's wall time, which is also the row's `decided_at`; the row's
// `decision_tracking_id` is that operation's tracking id. After the commit, one audit row
// "delete_review_approve" / "delete_review_reject" with the detail
// "source_device={};source_seq={};source_tracking={}" (its failure is dropped).
//
// A failed commit rolls everything back and leaves the vault's own-sequence counter where it
// was (the clock keeps the stamps it made), so the next operation takes n+1 again and the
// log of this device stays without gaps - peers quarantine every operation after a gap.
//
// Errors of `resolve_delete_review`, each leaving the database unchanged:
//   AutoLocked                                    inactivity gate
//   InvalidHeader "pending review not found: {}"  no row, or a status text other than
//                                                 "pending", "approved", "rejected"
//   InvalidHeader "invalid review_id: {}" (and entry_id, source_device_id,
//                 source_tracking_id)             a stored id that is not a UUID
//   InvalidHeader "review {} is already resolved" status approved or rejected
//   the sign_operation error, Database            rolled back
// Thread-safety: the caller holds the vault exclusively (the session lock).

#include <cstdint>
#include <optional>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

enum class DeleteReviewStatus : std::uint8_t { Pending, Approved, Rejected };

struct PendingDeleteReview {
  Uuid review_id{};
  Uuid entry_id{};
  Uuid source_device_id{};
  std::uint64_t source_seq = 0;
  Uuid source_tracking_id{};
  std::uint64_t requested_at = 0;  // ms
  DeleteReviewStatus status = DeleteReviewStatus::Pending;
  std::optional<std::uint64_t> decided_at;
  std::optional<Uuid> decided_by_device;
  std::optional<Uuid> decision_tracking_id;

  friend bool operator==(const PendingDeleteReview&, const PendingDeleteReview&) = default;
};

// The status of its exact text ("pending", "approved", "rejected"; case matters).
[[nodiscard]] std::optional<DeleteReviewStatus> parse_delete_review_status(std::string_view text);

// The pending reviews, latest `requested_at` first. Rows with an unknown status text or a
// required id that is not a UUID are left out; an optional id that does not parse reads as
// absent; stored integers below 0 read as 0. Does not pass the inactivity gate.
// Errors: Database.
[[nodiscard]] Result<std::vector<PendingDeleteReview>> load_pending_delete_reviews(Vault& vault);

// Approves (`approve` true) or rejects one pending review; see the top of the file.
[[nodiscard]] Status resolve_delete_review(Vault& vault, const Uuid& review_id, bool approve);

}  // namespace kitewharf::vault
