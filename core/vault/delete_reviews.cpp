/*
 * Lists the deletions that still await a decision, and turns an approval or rejection into log
 * operations plus the matching row changes. Both paths fetch a row through the same column list,
 * hold it as raw text and integers, and then convert it; the listing skips a row that does not
 * convert, while the resolver returns its error. Resolving keeps a fixed order: inactivity gate,
 * read, pending check, a single LocalWrite holding the changes, and the audit row after the
 * commit.
 */
#include "core/vault/delete_reviews.h"

#include <string>
#include <utility>

#include "core/common/uuid_text.h"
#include "core/crdt/hlc.h"
#include "core/records/op_payloads.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/vault/entries.h"
#include "core/vault/local_write.h"

namespace kitewharf::vault {
namespace {

// read_raw picks the columns by position, so a change of order here must be made there too. The
// trailing space lets the callers append their WHERE clause directly.
constexpr std::string_view kReviewColumns =
    "SELECT review_id, entry_id, source_device_id, source_seq, source_tracking_id, requested_at, status, "
    "decided_at, decided_by_device, decision_tracking_id FROM pending_delete_reviews ";

// The ten columns of the current row as stored, before any of them is interpreted.
struct RawReview {
  // The slots do not follow the column numbers: source_seq sits between the ids, so
  // source_tracking_id is column 4 but slot 3.
  std::string ids[4];  // review_id, entry_id, source_device_id, source_tracking_id
  std::int64_t source_seq = 0;
  std::int64_t requested_at = 0;
  std::string status;
  std::optional<std::int64_t> decided_at;
  std::optional<std::string> decided_by_device;
  std::optional<std::string> decision_tracking_id;
};

// Parallel to RawReview::ids; convert uses one index for both, so a different order would name the
// wrong id in the error.
constexpr const char* kIdNames[4] = {"review_id", "entry_id", "source_device_id", "source_tracking_id"};

std::optional<std::string> optional_text(const store::Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::nullopt;
  return stmt.column_text(column);
}

RawReview read_raw(const store::Statement& stmt) {
  RawReview raw;
  raw.ids[0] = stmt.column_text(0);
  raw.ids[1] = stmt.column_text(1);
  raw.ids[2] = stmt.column_text(2);
  raw.source_seq = stmt.column_int64(3);
  raw.ids[3] = stmt.column_text(4);
  raw.requested_at = stmt.column_int64(5);
  raw.status = stmt.column_text(6);
  // The null check keeps an undecided row apart from one that was decided at time 0.
  if (!stmt.column_is_null(7)) raw.decided_at = stmt.column_int64(7);
  raw.decided_by_device = optional_text(stmt, 8);
  raw.decision_tracking_id = optional_text(stmt, 9);
  return raw;
}

// A plain cast would wrap: a stored -3 would read as 18446744073709551613 instead of 0.
std::uint64_t not_below_zero(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Text that does not parse is treated like a missing value, so a damaged optional id does not make
// the whole review unreadable.
std::optional<Uuid> optional_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = parse_uuid_text(*text);
  if (!id) return std::nullopt;
  return *id;
}

// The record of a raw row, or the first reason it is not one (the resolver's error texts;
// the listing only skips such rows).
Result<PendingDeleteReview> convert(const RawReview& raw) {
  // The status is judged before the ids, so a row with both an unknown status and a bad id reports
  // "pending review not found". Among the ids, the first bad one in kIdNames order gives the
  // error.
  const auto status = parse_delete_review_status(raw.status);
  if (!status) return fail(VaultError::invalid_header("pending review not found: " + raw.ids[0]));
  Uuid ids[4];
  for (int i = 0; i < 4; ++i) {
    auto id = parse_uuid_text(raw.ids[i]);
    if (!id)
      return fail(VaultError::invalid_header(std::string("invalid ") + kIdNames[i] + ": " + id.error()));
    ids[i] = *id;
  }
  PendingDeleteReview review;
  review.review_id = ids[0];
  review.entry_id = ids[1];
  review.source_device_id = ids[2];
  review.source_tracking_id = ids[3];
  review.source_seq = not_below_zero(raw.source_seq);
  review.requested_at = not_below_zero(raw.requested_at);
  review.status = *status;
  if (raw.decided_at) review.decided_at = not_below_zero(*raw.decided_at);
  review.decided_by_device = optional_id(raw.decided_by_device);
  review.decision_tracking_id = optional_id(raw.decision_tracking_id);
  return review;
}

Result<PendingDeleteReview> read_review(Vault& vault, const Uuid& review_id) {
  const std::string id_text = review_id.to_string();
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare(std::string(kReviewColumns) + "WHERE review_id = ?1"));
  KW_TRY(stmt.bind_text(1, id_text));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return fail(VaultError::invalid_header("pending review not found: " + id_text));
  return convert(read_raw(stmt));
}

// Everything of the decision inside one LocalWrite; commits it.
Status write_decision(Vault& vault, const PendingDeleteReview& review, bool approve) {
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  // Drawn before the delete stamp, so that the decision precedes the deletion by clock as well as
  // by sequence number. A rejection draws no second stamp.
  const crdt::Hlc review_stamp = write.stamp();
  const std::optional<crdt::Hlc> delete_stamp = approve ? std::optional(write.stamp()) : std::nullopt;

  // The wall time in the payload is the same value bound to decided_at below, so the operation and
  // the row agree on the moment.
  const records::DeleteReviewDecisionPayload payload{
      review.source_tracking_id, review.entry_id,
      approve ? records::DeleteReviewDecision::Approve : records::DeleteReviewDecision::Reject,
      review_stamp.wall_time, vault.device_id};
  // The decision goes first (n + 1), so that a peer meets it before the deletion (n + 2).
  KW_TRY_ASSIGN(const records::Operation decision,
                write.append(review_stamp, records::OpType::DeleteReview, review.entry_id,
                             records::write_delete_review_payload(payload), {}));
  if (delete_stamp) {
    KW_TRY(write.append(*delete_stamp, records::OpType::Delete, review.entry_id, std::nullopt, {}));
    // The Delete operation is logged even if the entry is already in the trash; in that case this
    // update matches no row and the earlier deleted_at stays.
    KW_TRY_ASSIGN(
        auto tombstone,
        write.db().prepare("UPDATE entries SET deleted = 1, deleted_at = ?1 WHERE id = ?2 AND deleted = 0"));
    KW_TRY(tombstone.bind_int64(1, static_cast<std::int64_t>(delete_stamp->wall_time)));
    KW_TRY(tombstone.bind_text(2, review.entry_id.to_string()));
    KW_TRY(tombstone.run());
  }
  {
    // The WHERE clause does not test the status again. It relies on the caller having seen a
    // pending row and holding the vault exclusively since then.
    KW_TRY_ASSIGN(auto update,
                  write.db().prepare("UPDATE pending_delete_reviews SET status = ?1, decided_at = ?2, "
                                     "decided_by_device = ?3, decision_tracking_id = ?4 "
                                     "WHERE review_id = ?5"));
    // These texts must stay ones that parse_delete_review_status accepts, or a decided row would
    // later read as "not found" instead of "already resolved".
    KW_TRY(update.bind_text(1, approve ? "approved" : "rejected"));
    KW_TRY(update.bind_int64(2, static_cast<std::int64_t>(review_stamp.wall_time)));
    KW_TRY(update.bind_text(3, vault.device_id.to_string()));
    KW_TRY(update.bind_text(4, decision.tracking_id.to_string()));
    KW_TRY(update.bind_text(5, review.review_id.to_string()));
    KW_TRY(update.run());
  }
  // A failing step above returns before this line, so its LocalWrite is dropped without a commit.
  return write.commit();
}

}  // namespace

std::optional<DeleteReviewStatus> parse_delete_review_status(std::string_view text) {
  if (text == "pending") return DeleteReviewStatus::Pending;
  if (text == "approved") return DeleteReviewStatus::Approved;
  if (text == "rejected") return DeleteReviewStatus::Rejected;
  return std::nullopt;
}

Result<std::vector<PendingDeleteReview>> load_pending_delete_reviews(Vault& vault) {
  // Sorting uses the stored number, before convert raises negatives to 0: a row stored with -3
  // comes after one stored with 0, though both read as 0.
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare(std::string(kReviewColumns) + "WHERE status = 'pending' ORDER BY requested_at DESC"));
  std::vector<PendingDeleteReview> reviews;
  while (true) {
    // A database error gives up the whole listing, unlike an unreadable row, which costs just that
    // row.
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return reviews;
    auto review = convert(read_raw(stmt));
    if (review) reviews.push_back(std::move(*review));
  }
}

Status resolve_delete_review(Vault& vault, const Uuid& review_id, bool approve) {
  // The gate comes before the read, so an idle vault reports the lock even when the review does
  // not exist.
  KW_TRY(pass_inactivity_gate(vault));
  KW_TRY_ASSIGN(const PendingDeleteReview review, read_review(vault, review_id));
  if (review.status != DeleteReviewStatus::Pending) {
    return fail(VaultError::invalid_header("review " + review_id.to_string() + " is already resolved"));
  }
  KW_TRY(write_decision(vault, review, approve));
  record_local_audit(vault, approve ? "delete_review_approve" : "delete_review_reject", review.entry_id,
                     "source_device=" + review.source_device_id.to_string() +
                         ";source_seq=" + std::to_string(review.source_seq) +
                         ";source_tracking=" + review.source_tracking_id.to_string());
  return {};
}

}  // namespace kitewharf::vault
