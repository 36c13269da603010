#include "core/sync/entry_handlers.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/crdt/entry_merge.h"
#include "core/crypto/seal.h"
#include "core/records/entry_content_record.h"
#include "core/records/op_payloads.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/quarantine.h"
#include "core/sync/revocation.h"

namespace kitewharf::sync {
namespace {

// The entry's logged deletions in one millisecond (newest_delete_stamp).
constexpr std::string_view kLoggedDeletionsSql =
    "SELECT hlc_logical, device_id, op_type, field_key FROM op_log WHERE hlc_wall = ?1 AND entry_id = ?2 "
    "AND op_type IN (2, 9) AND tracking_id NOT IN (SELECT source_tracking_id FROM pending_delete_reviews)";

// Why a remote Create or Update whose payload opens under none of the keys held is refused.
constexpr std::string_view kPayloadUnderUnknownKeyReason = "payload sealed under a vault key not held here";

// Entry blobs, deltas and conflict values carry no associated data.
constexpr std::span<const std::uint8_t> kNoAssociatedData{};

Result<std::vector<std::uint8_t>> seal(ApplyContext& ctx, std::span<const std::uint8_t> plaintext) {
  return crypto::seal_xchacha(ctx.vault_key, plaintext, kNoAssociatedData, ctx.random);
}

Result<crypto::SecretBytes> open(ApplyContext& ctx, std::span<const std::uint8_t> sealed) {
  return open_remote_sealed(ctx, sealed, kNoAssociatedData);
}

Result<records::EntryContent> open_content(ApplyContext& ctx, std::span<const std::uint8_t> sealed) {
  KW_TRY_ASSIGN(const crypto::SecretBytes plaintext, open(ctx, sealed));
  return records::decode_entry_content(plaintext.span());
}

// A remote operation's own payload, opened and decoded before anything is written. A payload
// that opens under none of the keys held, or does not decode, is the operation's fault and not
// this device's: it is refused in its place (`refusal`), so that one such operation does not
// stop every batch that carries it. Its author's counter stays below it; when it was sealed
// under a key this device does not hold yet, it comes again once that key's announcement is
// here. `plaintext` and `value` are set together.
template <class Payload>
struct RemotePayload {
  std::optional<crypto::SecretBytes> plaintext;
  std::optional<Payload> value;
  OpApplyResult refusal;
};

template <class Payload>
RemotePayload<Payload> open_remote_payload(ApplyContext& ctx, const records::Operation& op,
                                           Result<Payload> (*decode)(std::span<const std::uint8_t>)) {
  auto plaintext = open(ctx, op.encrypted_delta);
  if (!plaintext)
    return {std::nullopt, std::nullopt, OpApplyResult::rejected(std::string(kPayloadUnderUnknownKeyReason))};
  auto decoded = decode(plaintext->span());
  if (!decoded)
    return {std::nullopt, std::nullopt, OpApplyResult::rejected(format_vault_error(decoded.error()))};
  return {std::move(*plaintext), std::move(*decoded), {}};
}

Status bind_stamp(store::Statement& stmt, int first, const crdt::Hlc& stamp) {
  KW_TRY(stmt.bind_int64(first, static_cast<std::int64_t>(stamp.wall_time)));
  KW_TRY(stmt.bind_int64(first + 1, static_cast<std::int64_t>(stamp.logical)));
  return stmt.bind_text(first + 2, stamp.device_id.to_string());
}

// The greatest stamp among the entry's logged deletions - Deletes and approving delete
// reviews - in the millisecond `deleted_at` (rule 3 of the header). Deletes held back as
// pending reviews never tombstoned anything and are left out. A tombstone without such an
// operation (one a snapshot brought) counts as stamped at the very end of its millisecond,
// so only a later millisecond brings the entry back.
Result<crdt::Hlc> newest_delete_stamp(ApplyContext& ctx, const Uuid& entry_id, std::uint64_t deleted_at) {
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get(kLoggedDeletionsSql));
  KW_TRY(stmt->bind_int64(1, static_cast<std::int64_t>(deleted_at)));
  KW_TRY(stmt->bind_text(2, entry_id.to_string()));
  std::optional<crdt::Hlc> newest;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::uint64_t logical, store::read_u64_column(*stmt, 0, "op_log.hlc_logical"));
    KW_TRY_ASSIGN(const std::string device, store::read_text_column(*stmt, 1, "op_log.device_id"));
    KW_TRY_ASSIGN(const std::int64_t type, store::read_int_column(*stmt, 2, "op_log.op_type"));
    if (type == records::op_type_code(records::OpType::DeleteReview)) {
      std::optional<std::string> field_key;
      if (!stmt->column_is_null(3)) {
        KW_TRY_ASSIGN(field_key, store::read_text_column(*stmt, 3, "op_log.field_key"));
      }
      if (!approves_deletion(field_key)) continue;
    }
    const crdt::Hlc stamp{deleted_at,
                          static_cast<std::uint32_t>(
                              std::min<std::uint64_t>(logical, std::numeric_limits<std::uint32_t>::max())),
                          Uuid::parse(device).value_or(Uuid{})};
    if (!newest || stamp > *newest) newest = stamp;
  }
  if (newest) return *newest;
  Uuid last;
  last.bytes.fill(0xff);
  return crdt::Hlc{deleted_at, std::numeric_limits<std::uint32_t>::max(), last};
}

// The row's deletion state once its stamp becomes `new_stamp` (rule 3).
struct Liveness {
  bool deleted = false;
  std::optional<std::uint64_t> deleted_at;
};
Result<Liveness> liveness_after(ApplyContext& ctx, const Uuid& entry_id, const EntryRow& row,
                                const crdt::Hlc& new_stamp) {
  if (!row.deleted) return Liveness{};
  if (new_stamp > row.stamp) {
    KW_TRY_ASSIGN(const crdt::Hlc newest, newest_delete_stamp(ctx, entry_id, row.deleted_at));
    if (new_stamp > newest) return Liveness{};
  }
  return Liveness{true, row.deleted_at};
}

// Writes the row's content, stamp, deletion state and creation time. The deletion columns
// (indexed) and created_at are only written when they change: a plain edit of a live entry,
// the common case, then costs one index update less.
Status write_entry_row(ApplyContext& ctx, const Uuid& entry_id, const EntryRow& row,
                       std::span<const std::uint8_t> blob, const crdt::Hlc& stamp, const Liveness& liveness,
                       std::int64_t created_at) {
  // The delete time as stored: a plain value and whether there is one.
  const bool has_deleted_at = liveness.deleted_at.has_value();
  const std::int64_t deleted_at = has_deleted_at ? static_cast<std::int64_t>(*liveness.deleted_at) : 0;
  const bool same_deleted_at = row.stored_deleted_at.has_value() == has_deleted_at &&
                               (!has_deleted_at || *row.stored_deleted_at == deleted_at);
  if (row.stored_deleted == std::optional<std::int64_t>(liveness.deleted ? 1 : 0) && same_deleted_at &&
      row.created_at == created_at) {
    KW_TRY_ASSIGN(store::Statement * stmt,
                  ctx.sql.get("UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = ?3, "
                              "hlc_device = ?4 WHERE id = ?5"));
    KW_TRY(stmt->bind_blob(1, blob));
    KW_TRY(bind_stamp(*stmt, 2, stamp));
    KW_TRY(stmt->bind_text(5, entry_id.to_string()));
    return stmt->run();
  }
  KW_TRY_ASSIGN(store::Statement * stmt,
                ctx.sql.get("UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = ?3, "
                            "hlc_device = ?4, deleted = ?5, deleted_at = ?6, created_at = ?7 WHERE id = ?8"));
  KW_TRY(stmt->bind_blob(1, blob));
  KW_TRY(bind_stamp(*stmt, 2, stamp));
  KW_TRY(stmt->bind_int64(5, liveness.deleted ? 1 : 0));
  if (has_deleted_at) {
    KW_TRY(stmt->bind_int64(6, deleted_at));
  } else {
    KW_TRY(stmt->bind_null(6));
  }
  KW_TRY(stmt->bind_int64(7, created_at));
  KW_TRY(stmt->bind_text(8, entry_id.to_string()));
  return stmt->run();
}

// The Update rules against an existing row; `log` is false when a held operation (already
// logged) is run after its entry's Create.
Result<OpApplyResult> update_existing(ApplyContext& ctx, const records::Operation& op,
                                      records::FieldDelta delta, const EntryRow& row, bool log) {
  const Uuid& entry_id = *op.entry_id;
  KW_TRY_ASSIGN(records::EntryContent content, open_content(ctx, row.encrypted_blob));
  const std::string name = op.field_key ? *op.field_key : delta.field_key;

  const crypto::SecretBytes incoming = clone_field_bytes(delta.value.span());
  std::optional<crypto::SecretBytes> old;
  if (const auto stored = crdt::get_field(content, name)) old = clone_field_bytes(*stored);

  if (!crdt::set_field_lww(content, name, std::move(delta.value), op.hlc)) {
    if (log) KW_TRY(log_applied_op(ctx.sql, op));
    KW_TRY_ASSIGN(const std::vector<std::uint8_t> sealed, seal(ctx, incoming.span()));
    KW_TRY(record_conflict(ctx, entry_id, name, sealed, op.tracking_id, op.hlc.wall_time));
    return OpApplyResult::superseded();
  }

  const crdt::Hlc new_stamp = std::max(row.stamp, op.hlc);
  KW_TRY_ASSIGN(const Liveness liveness, liveness_after(ctx, entry_id, row, new_stamp));
  std::vector<std::uint8_t> blob;
  {
    const crypto::SecretBytes encoded = records::encode_entry_content(content);
    KW_TRY_ASSIGN(blob, seal(ctx, encoded.span()));
  }
  KW_TRY(write_entry_row(ctx, entry_id, row, blob, new_stamp, liveness, row.created_at));
  if (log) KW_TRY(log_applied_op(ctx.sql, op));
  if (old) {
    KW_TRY_ASSIGN(const std::vector<std::uint8_t> sealed, seal(ctx, old->span()));
    KW_TRY(record_conflict(ctx, entry_id, name, sealed, op.tracking_id, op.hlc.wall_time));
  }
  return liveness.deleted ? OpApplyResult::superseded() : OpApplyResult::applied();
}

// The Delete rules against an existing row (no log row, no review step).
Result<OpApplyResult> delete_existing(ApplyContext& ctx, const records::Operation& op, const EntryRow& row) {
  // Older than the row's last write: nothing to do. (On a tombstone such a Delete is older
  // than the newest Delete too, so deleted_at stays.)
  if (op.hlc < row.stamp) return OpApplyResult::superseded();
  KW_TRY_ASSIGN(
      store::Statement * stmt,
      ctx.sql.get("UPDATE entries SET deleted = 1, deleted_at = CASE WHEN COALESCE(deleted, 0) = 0 "
                  "OR deleted_at IS NULL OR deleted_at < ?1 THEN ?1 ELSE deleted_at END WHERE id = ?2"));
  KW_TRY(stmt->bind_int64(1, static_cast<std::int64_t>(op.hlc.wall_time)));
  KW_TRY(stmt->bind_text(2, op.entry_id->to_string()));
  KW_TRY(stmt->run());
  return OpApplyResult::applied();
}

// A held operation, run once its entry has a row.
Status run_held(ApplyContext& ctx, const records::Operation& held) {
  KW_TRY_ASSIGN(const std::optional<EntryRow> row, query_entry_row(ctx.sql, *held.entry_id));
  if (!row) return {};
  if (held.op_type == records::OpType::Update) {
    KW_TRY_ASSIGN(const crypto::SecretBytes delta_plain, open(ctx, held.encrypted_delta));
    KW_TRY_ASSIGN(records::FieldDelta delta, records::decode_field_delta(delta_plain.span()));
    KW_TRY(update_existing(ctx, held, std::move(delta), *row, /*log=*/false));
  } else if ((held.op_type == records::OpType::Delete || held.op_type == records::OpType::DeleteReview) &&
             row->stamp_device_valid) {
    KW_TRY(delete_existing(ctx, held, *row));
  }
  return {};
}

Status approve_pending_reviews(ApplyContext& ctx, const records::Operation& op) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                ctx.sql.get("UPDATE pending_delete_reviews SET status = 'approved', decided_at = "
                            "COALESCE(decided_at, ?1), decided_by_device = COALESCE(decided_by_device, ?2), "
                            "decision_tracking_id = COALESCE(decision_tracking_id, ?3) "
                            "WHERE entry_id = ?4 AND status = 'pending'"));
  KW_TRY(stmt->bind_int64(1, static_cast<std::int64_t>(op.hlc.wall_time)));
  KW_TRY(stmt->bind_text(2, op.device_id.to_string()));
  KW_TRY(stmt->bind_text(3, op.tracking_id.to_string()));
  KW_TRY(stmt->bind_text(4, op.entry_id->to_string()));
  return stmt->run();
}

// Whether the entry's row was purged here (rule 5); the mark is removed, since the row is
// about to exist again.
Result<bool> take_purge_mark(ApplyContext& ctx, const Uuid& entry_id) {
  const std::string key = std::string(kPurgedEntryMetaPrefix) + entry_id.to_string();
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get("DELETE FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt->bind_text(1, key));
  KW_TRY(stmt->run());
  return ctx.sql.db().changes() > 0;
}

// An operation (already logged) met no row: when the row was purged here, it is rebuilt
// from the entry's logged operations (rule 5); a rebuild that finds no Create holds them.
Status rebuild_if_purged(ApplyContext& ctx, const Uuid& entry_id) {
  KW_TRY_ASSIGN(const bool purged_here, take_purge_mark(ctx, entry_id));
  if (!purged_here) return {};
  return rebuild_entry_from_log(ctx, entry_id);
}

}  // namespace

crypto::SecretBytes clone_field_bytes(std::span<const std::uint8_t> value) {
  return crypto::SecretBytes::from(value);
}

Result<std::optional<EntryRow>> query_entry_row(store::StatementCache& sql, const Uuid& entry_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, "
                        "created_at FROM entries WHERE id = ?1"));
  KW_TRY(stmt->bind_text(1, entry_id.to_string()));
  KW_TRY_ASSIGN(const bool found, stmt->step());
  if (!found) return std::optional<EntryRow>{};
  EntryRow row;
  KW_TRY_ASSIGN(row.encrypted_blob, store::read_blob_column(*stmt, 0, "entries.encrypted_blob"));
  KW_TRY_ASSIGN(const std::int64_t wall, store::read_int_column(*stmt, 1, "entries.hlc_wall"));
  KW_TRY_ASSIGN(const std::int64_t logical, store::read_int_column(*stmt, 2, "entries.hlc_logical"));
  KW_TRY_ASSIGN(const std::string device, store::read_text_column(*stmt, 3, "entries.hlc_device"));
  KW_TRY_ASSIGN(const std::optional<std::int64_t> deleted,
                store::read_optional_int_column(*stmt, 4, "entries.deleted"));
  KW_TRY_ASSIGN(const std::optional<std::int64_t> deleted_at,
                store::read_optional_int_column(*stmt, 5, "entries.deleted_at"));
  KW_TRY_ASSIGN(row.created_at, store::read_int_column(*stmt, 6, "entries.created_at"));
  const std::optional<Uuid> stamp_device = Uuid::parse(device);
  row.stamp_device_valid = stamp_device.has_value();
  row.stamp = crdt::Hlc{static_cast<std::uint64_t>(std::max<std::int64_t>(wall, 0)),
                        static_cast<std::uint32_t>(
                            std::clamp<std::int64_t>(logical, 0, std::numeric_limits<std::uint32_t>::max())),
                        stamp_device.value_or(Uuid{})};
  row.stored_deleted = deleted;
  row.stored_deleted_at = deleted_at;
  row.deleted = deleted.value_or(0) != 0;
  row.deleted_at = static_cast<std::uint64_t>(std::max<std::int64_t>(deleted_at.value_or(0), 0));
  // Left on its row, the cached statement would hold its cursor and buffers until the next
  // lookup.
  KW_TRY(stmt->reset());
  return std::optional<EntryRow>(std::move(row));
}

Status record_conflict(ApplyContext& ctx, const Uuid& entry_id, std::string_view field_key,
                       std::span<const std::uint8_t> sealed_old_value, const Uuid& source_op,
                       std::uint64_t resolved_at) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                ctx.sql.get("INSERT INTO conflict_history (id, entry_id, field_key, old_value, resolved_at, "
                            "source_op) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  KW_TRY(stmt->bind_text(1, Uuid::random_v4(ctx.random).to_string()));
  KW_TRY(stmt->bind_text(2, entry_id.to_string()));
  KW_TRY(stmt->bind_text(3, field_key));
  KW_TRY(stmt->bind_blob(4, sealed_old_value));
  KW_TRY(stmt->bind_int64(5, static_cast<std::int64_t>(resolved_at)));
  KW_TRY(stmt->bind_text(6, source_op.to_string()));
  return stmt->run();
}

Result<OpApplyResult> apply_create_op(ApplyContext& ctx, const records::Operation& op) {
  if (!op.entry_id) return fail(VaultError::invalid_header("Create op missing entry_id"));
  const Uuid& entry_id = *op.entry_id;
  KW_TRY_ASSIGN(const std::optional<EntryRow> row, query_entry_row(ctx.sql, entry_id));

  if (!row) {
    // A new entry: the payload is opened and sealed again with a fresh nonce; it is decoded
    // only to check it, so the stored content is the author's, byte for byte.
    std::vector<std::uint8_t> blob;
    {
      const RemotePayload payload = open_remote_payload(ctx, op, &records::decode_entry_content);
      if (!payload.value) return payload.refusal;
      KW_TRY_ASSIGN(blob, seal(ctx, payload.plaintext->span()));
    }
    KW_TRY_ASSIGN(const bool purged_here, take_purge_mark(ctx, entry_id));
    KW_TRY_ASSIGN(store::Statement * insert,
                  ctx.sql.get("INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, "
                              "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    KW_TRY(insert->bind_text(1, entry_id.to_string()));
    KW_TRY(insert->bind_blob(2, blob));
    KW_TRY(bind_stamp(*insert, 3, op.hlc));
    KW_TRY(insert->bind_int64(6, static_cast<std::int64_t>(op.hlc.wall_time)));
    KW_TRY(insert->run());
    KW_TRY(log_applied_op(ctx.sql, op));
    KW_TRY_ASSIGN(const std::vector<records::Operation> held, ctx.held.take(ctx.sql, entry_id));
    for (const records::Operation& waiting : held) KW_TRY(run_held(ctx, waiting));
    if (purged_here) KW_TRY(rebuild_entry_from_log(ctx, entry_id));
    return OpApplyResult::applied();
  }

  // Another Create of a known entry (a restore from the trash): its fields merge like
  // updates, its stamp may raise the row's and bring a tombstone back.
  RemotePayload incoming_payload = open_remote_payload(ctx, op, &records::decode_entry_content);
  if (!incoming_payload.value) return incoming_payload.refusal;
  records::EntryContent incoming = std::move(*incoming_payload.value);
  KW_TRY_ASSIGN(records::EntryContent content, open_content(ctx, row->encrypted_blob));
  bool content_changed = false;
  for (auto& [name, field] : incoming.fields) {
    content_changed =
        crdt::set_field_lww(content, name, std::move(field.value), field.hlc) || content_changed;
  }
  const crdt::Hlc new_stamp = std::max(row->stamp, op.hlc);
  KW_TRY_ASSIGN(const Liveness liveness, liveness_after(ctx, entry_id, *row, new_stamp));
  const std::int64_t created_at =
      std::min<std::int64_t>(row->created_at, static_cast<std::int64_t>(op.hlc.wall_time));
  if (content_changed || new_stamp != row->stamp || liveness.deleted != row->deleted ||
      created_at != row->created_at) {
    std::vector<std::uint8_t> blob = row->encrypted_blob;
    if (content_changed) {
      const crypto::SecretBytes encoded = records::encode_entry_content(content);
      KW_TRY_ASSIGN(blob, seal(ctx, encoded.span()));
    }
    KW_TRY(write_entry_row(ctx, entry_id, *row, blob, new_stamp, liveness, created_at));
  }
  KW_TRY(log_applied_op(ctx.sql, op));
  return liveness.deleted ? OpApplyResult::superseded() : OpApplyResult::applied();
}

Result<OpApplyResult> apply_update_op(ApplyContext& ctx, const records::Operation& op) {
  if (!op.entry_id) return fail(VaultError::invalid_header("Update op missing entry_id"));
  RemotePayload delta = open_remote_payload(ctx, op, &records::decode_field_delta);
  if (!delta.value) return delta.refusal;
  KW_TRY_ASSIGN(const std::optional<EntryRow> row, query_entry_row(ctx.sql, *op.entry_id));
  if (!row) {
    KW_TRY(ctx.held.hold(ctx.sql, op, ctx.clock));
    KW_TRY(log_applied_op(ctx.sql, op));
    KW_TRY(rebuild_if_purged(ctx, *op.entry_id));
    return OpApplyResult::applied();
  }
  return update_existing(ctx, op, std::move(*delta.value), *row, /*log=*/true);
}

Result<OpApplyResult> apply_delete_op(ApplyContext& ctx, const records::Operation& op) {
  if (!op.entry_id) return fail(VaultError::invalid_header("Delete op missing entry_id"));
  KW_TRY_ASSIGN(const std::optional<EntryRow> row, query_entry_row(ctx.sql, *op.entry_id));
  OpApplyResult result = OpApplyResult::applied();
  if (!row) {
    KW_TRY(ctx.held.hold(ctx.sql, op, ctx.clock));
  } else {
    if (!row->stamp_device_valid) return OpApplyResult::rejected("entry has invalid hlc_device UUID");
    KW_TRY_ASSIGN(result, delete_existing(ctx, op, *row));
  }
  if (result.kind == OpApplyResult::Kind::Applied) KW_TRY(approve_pending_reviews(ctx, op));
  KW_TRY(log_applied_op(ctx.sql, op));
  if (!row) KW_TRY(rebuild_if_purged(ctx, *op.entry_id));
  return result;
}

Result<OpApplyResult> queue_pending_delete_review(ApplyContext& ctx, const records::Operation& op) {
  if (!op.entry_id) return fail(VaultError::invalid_header("Delete op missing entry_id"));
  KW_TRY(queue_review_without_log(ctx, op));
  KW_TRY(log_applied_op(ctx.sql, op));
  return OpApplyResult::applied();
}

Result<OpApplyResult> apply_delete_review_op(ApplyContext& ctx, const records::Operation& op) {
  if (!op.field_key) return fail(VaultError::invalid_header("DeleteReview op missing payload"));
  auto payload = records::read_delete_review_payload(*op.field_key);
  if (!payload)
    return fail(VaultError::serialization("delete review payload: " + payload.error().description()));
  // The deletion is found again through the operation's entry_id (rule 3), so both must name
  // the same entry.
  if (op.entry_id && *op.entry_id != payload->entry_id) {
    return OpApplyResult::rejected("delete review target mismatch (entry_id != payload.entry_id)");
  }
  const bool approve = payload->decision == records::DeleteReviewDecision::Approve;
  bool held_for_row = false;
  if (approve) {
    // An approval deletes like a Delete at the review's own stamp: an edit made after the
    // decision outlives it, one made before does not, in every arrival order.
    records::Operation deletion = op;
    deletion.entry_id = payload->entry_id;
    KW_TRY_ASSIGN(const std::optional<EntryRow> row, query_entry_row(ctx.sql, payload->entry_id));
    if (!row) {
      KW_TRY(ctx.held.hold(ctx.sql, deletion, ctx.clock));
      held_for_row = true;
    } else if (row->stamp_device_valid) {
      KW_TRY(delete_existing(ctx, deletion, *row));
    }
  }
  KW_TRY_ASSIGN(
      store::Statement * upsert,
      ctx.sql.get("INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, "
                  "source_tracking_id, requested_at, status, decided_at, decided_by_device, "
                  "decision_tracking_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                  "ON CONFLICT(source_tracking_id) DO UPDATE SET status = excluded.status, "
                  "decided_at = excluded.decided_at, decided_by_device = excluded.decided_by_device, "
                  "decision_tracking_id = excluded.decision_tracking_id"));
  KW_TRY(upsert->bind_text(1, Uuid::random_v4(ctx.random).to_string()));
  KW_TRY(upsert->bind_text(2, payload->entry_id.to_string()));
  KW_TRY(upsert->bind_text(3, op.device_id.to_string()));
  KW_TRY(upsert->bind_int64(4, static_cast<std::int64_t>(op.seq)));
  KW_TRY(upsert->bind_text(5, payload->source_tracking_id.to_string()));
  KW_TRY(upsert->bind_int64(6, static_cast<std::int64_t>(op.hlc.wall_time)));
  KW_TRY(upsert->bind_text(7, approve ? "approved" : "rejected"));
  KW_TRY(upsert->bind_int64(8, static_cast<std::int64_t>(payload->decided_at_ms)));
  KW_TRY(upsert->bind_text(9, payload->decided_by_device.to_string()));
  KW_TRY(upsert->bind_text(10, op.tracking_id.to_string()));
  KW_TRY(upsert->run());
  KW_TRY(log_applied_op(ctx.sql, op));
  if (held_for_row) KW_TRY(rebuild_if_purged(ctx, payload->entry_id));
  return OpApplyResult::applied();
}

bool approves_deletion(const std::optional<std::string>& field_key) {
  if (!field_key) return false;
  const auto payload = records::read_delete_review_payload(*field_key);
  return payload && payload->decision == records::DeleteReviewDecision::Approve;
}

void register_entry_handlers(HandlerTable& table) {
  table.set(records::OpType::Create, &apply_create_op);
  table.set(records::OpType::Update, &apply_update_op);
  table.set(records::OpType::Delete, &apply_delete_op);
  table.set(records::OpType::DeleteReview, &apply_delete_review_op);
}

}  // namespace kitewharf::sync
