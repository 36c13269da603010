#include "core/vault/trash.h"

#include <optional>
#include <string>
#include <utility>

#include "core/crdt/hlc.h"
#include "core/records/operation_record.h"
#include "core/store/typed_column.h"
#include "core/sync/entry_handlers.h"
#include "core/vault/entries.h"
#include "core/vault/local_write.h"

namespace kitewharf::vault {
namespace {

std::int64_t vault_now_ms(const Vault& vault) {
  return static_cast<std::int64_t>(crdt::hlc_current_ms(*vault.services.clock));
}

// now - earlier, 0 when earlier lies in the future (never overflows: both are >= 0).
std::int64_t age_since(std::int64_t now, std::int64_t earlier) { return earlier >= now ? 0 : now - earlier; }

// now - window, not below 0.
std::int64_t cut_off(std::int64_t now, std::int64_t window) { return window >= now ? 0 : now - window; }

struct Tombstone {
  std::int64_t deleted = 0;
  std::vector<std::uint8_t> blob;
  std::optional<std::int64_t> deleted_at;
};

// The row of `entry_id`, or nothing when there is none or any part of its read fails.
std::optional<Tombstone> read_tombstone(Vault& vault, const Uuid& entry_id) {
  auto stmt = vault.db.prepare("SELECT deleted, encrypted_blob, deleted_at FROM entries WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, entry_id.to_string())) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  Tombstone tombstone;
  // `deleted` may be NULL in a row written by an older schema; NULL reads as live.
  if (!stmt->column_is_null(0)) {
    auto deleted = store::read_int_column(*stmt, 0, "entries.deleted");
    if (!deleted) return std::nullopt;
    tombstone.deleted = *deleted;
  }
  auto blob = store::read_blob_column(*stmt, 1, "entries.encrypted_blob");
  auto deleted_at = store::read_optional_int_column(*stmt, 2, "entries.deleted_at");
  if (!blob || !deleted_at) return std::nullopt;
  tombstone.blob = std::move(*blob);
  tombstone.deleted_at = *deleted_at;
  return tombstone;
}

// Inside `write`: the Create operation that carries the restore to the other devices (its
// delta is the stored blob as it is) and the row made live again with the operation's stamp.
// Other devices revive the row only for a Create later than its deletion time, so the stamp
// lies past `deleted_at` even when a clock that ran ahead made the deletion.
Status untombstone_entry(LocalWrite& write, const Uuid& entry_id, std::vector<std::uint8_t> blob,
                         std::int64_t deleted_at) {
  const crdt::Hlc last_of_deletion{static_cast<std::uint64_t>(deleted_at), UINT32_MAX, Uuid{}};
  const crdt::Hlc stamp = write.stamp_above(last_of_deletion);
  KW_TRY(write.append(stamp, records::OpType::Create, entry_id, std::nullopt, std::move(blob)));
  {
    KW_TRY_ASSIGN(auto update,
                  write.db().prepare("UPDATE entries SET deleted = 0, deleted_at = NULL, "
                                     "hlc_wall = ?1, hlc_logical = ?2, hlc_device = ?3 WHERE id = ?4"));
    KW_TRY(update.bind_int64(1, static_cast<std::int64_t>(stamp.wall_time)));
    KW_TRY(update.bind_int64(2, stamp.logical));
    KW_TRY(update.bind_text(3, stamp.device_id.to_string()));
    KW_TRY(update.bind_text(4, entry_id.to_string()));
    KW_TRY(update.run());
  }
  return write.commit();
}

}  // namespace

Status restore_from_trash(Vault& vault, const Uuid& entry_id, bool advanced) {
  KW_TRY(pass_inactivity_gate(vault));
  auto tombstone = read_tombstone(vault, entry_id);
  if (!tombstone) return fail(VaultError::entry_not_found(entry_id));
  if (tombstone->deleted == 0) return fail(VaultError::invalid_header("entry is not deleted"));
  if (tombstone->blob.empty())
    return fail(VaultError::invalid_header("entry data has been purged, cannot recover"));

  const std::int64_t deleted_at = tombstone->deleted_at.value_or(0) < 1 ? 0 : *tombstone->deleted_at;
  const std::int64_t age = age_since(vault_now_ms(vault), deleted_at);
  if (age >= kTrashAdvancedWindowMs)
    return fail(VaultError::invalid_header("entry tombstone expired and cannot be recovered"));
  if (!advanced && age >= kTrashNormalWindowMs)
    return fail(VaultError::invalid_header(
        "entry is in advanced-recovery window (30-60 days); use advanced recovery"));

  KW_TRY_ASSIGN(auto write, LocalWrite::begin(vault));
  KW_TRY(untombstone_entry(write, entry_id, std::move(tombstone->blob), deleted_at));

  const std::string detail = std::string("mode=") + (age < kTrashNormalWindowMs ? "phase1" : "phase2") +
                             ";advanced=" + (advanced ? "true" : "false");
  record_local_audit(vault, "recover", entry_id, detail);
  return {};
}

Status restore_deleted_entry(Vault& vault, const Uuid& entry_id) {
  return restore_from_trash(vault, entry_id, false);
}

Status recover_deleted_entry_advanced(Vault& vault, const Uuid& entry_id) {
  return restore_from_trash(vault, entry_id, true);
}

Result<std::vector<TrashRow>> list_trash(Vault& vault, bool advanced) {
  const std::int64_t now = vault_now_ms(vault);
  KW_TRY_ASSIGN(auto stmt, vault.db.prepare("SELECT id, deleted_at FROM entries "
                                            "WHERE deleted = 1 AND length(encrypted_blob) > 0 "
                                            "ORDER BY deleted_at DESC"));
  std::vector<TrashRow> rows;
  while (true) {
    KW_TRY_ASSIGN(const bool more, stmt.step());
    if (!more) break;
    KW_TRY_ASSIGN(const std::int64_t deleted_at, store::read_int_column(stmt, 1, "entries.deleted_at"));
    if (deleted_at <= 0) continue;
    const std::int64_t age = age_since(now, deleted_at);
    if (!(age < kTrashNormalWindowMs || (advanced && age < kTrashAdvancedWindowMs))) continue;
    if (stmt.column_type(0) != SQLITE_TEXT) continue;
    const auto id = Uuid::parse(stmt.column_text(0));
    if (!id) continue;
    rows.push_back({*id, deleted_at, age >= kTrashNormalWindowMs});
  }
  return rows;
}

Result<PurgeCounts> purge_expired_trash(Vault& vault, std::int64_t first_window_ms,
                                        std::int64_t retention_ms) {
  const std::int64_t now = vault_now_ms(vault);
  const std::int64_t retention_cut = cut_off(now, retention_ms);
  const std::int64_t first_cut = cut_off(now, first_window_ms);

  KW_TRY_ASSIGN(auto transaction, store::Transaction::begin(vault.db, store::Transaction::Mode::Immediate));
  std::int64_t removed = 0;
  std::int64_t candidates = 0;
  {  // the statements are finished before COMMIT
    // Each removed row leaves a mark: its operations stay in op_log, and an operation that
    // brings the entry back rebuilds it from all of them (sync::kPurgedEntryMetaPrefix).
    KW_TRY_ASSIGN(auto mark,
                  vault.db.prepare("INSERT OR REPLACE INTO vault_meta (key, value) SELECT ?2 || id, "
                                   "'' FROM entries WHERE deleted = 1 AND deleted_at < ?1 AND "
                                   "deleted_at > 0"));
    KW_TRY(mark.bind_int64(1, retention_cut));
    KW_TRY(mark.bind_text(2, sync::kPurgedEntryMetaPrefix));
    KW_TRY(mark.run());
    KW_TRY_ASSIGN(
        auto remove,
        vault.db.prepare("DELETE FROM entries WHERE deleted = 1 AND deleted_at < ?1 AND deleted_at > 0"));
    KW_TRY(remove.bind_int64(1, retention_cut));
    KW_TRY(remove.run());
    removed = vault.db.changes();

    KW_TRY_ASSIGN(auto count, vault.db.prepare("SELECT COUNT(*) FROM entries "
                                               "WHERE deleted = 1 AND deleted_at < ?1 AND deleted_at >= ?2"));
    KW_TRY(count.bind_int64(1, first_cut));
    KW_TRY(count.bind_int64(2, retention_cut));
    KW_TRY_ASSIGN(const bool row, count.step());
    if (row) candidates = count.column_int64(0);
  }
  KW_TRY(transaction.commit());

  const PurgeCounts counts{static_cast<std::uint64_t>(candidates < 0 ? 0 : candidates),
                           static_cast<std::uint64_t>(removed < 0 ? 0 : removed)};
  record_local_audit(vault, "purge", std::nullopt,
                     "phase2_candidates=" + std::to_string(counts.phase2_candidates) +
                         ";permanent=" + std::to_string(counts.permanent));
  return counts;
}

}  // namespace kitewharf::vault
