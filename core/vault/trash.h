#pragma once
// The trash: tombstoned entries (tombstone_entry, entries.h) listed, brought back to life and
// finally removed.
//
// Design
//   A tombstone is an `entries` row with deleted = 1 whose sealed content is kept; its age is
//   now - deleted_at (ms, "now" from the vault's wall clock). It passes three periods:
//
//     age < 30 days          normal    listed in both modes; restorable by both recoveries;
//                                      audit mode "phase1"
//     30 days <= age < 60    advanced  listed (advanced_only) and restorable only in advanced
//                                      mode; counted as a purge candidate; audit "phase2"
//     60 days <= age         expired   neither listed nor restorable; removed by the purge
//                                      once deleted_at < now - 60 days
//
//   The boundaries differ by one millisecond: at an age of exactly 60 days a tombstone is
//   expired for recovery and listing, while the purge removes it only one millisecond later.
//   A tombstone whose blob is empty counts as purged (never listed, never restorable); one
//   whose deleted_at is NULL or not positive is never purged.
//
//   A restore is a signed change: one Create operation for the entry id, no field key, whose
//   delta is the tombstone's stored blob byte for byte (not sealed again), committed in one
//   transaction (local_write.h) with the row update deleted = 0, deleted_at = NULL and the
//   operation's stamp as the row stamp. Blob, created_at, favourite and last access are kept.
//   The purge removes whole rows and signs nothing; their operations stay in op_log.
//
// Inactivity gate: only the restore passes it (AutoLocked, nothing changed); listing and
// purging neither check nor refresh the activity time.
//
// Audit rows (record_local_audit; a failed append is dropped):
//   restore  "recover", the entry id, "mode={phase1|phase2};advanced={true|false}"
//   purge    "purge", no entry, "phase2_candidates={n};permanent={n}"
//
// Thread-safety: the caller holds the session lock; the restore's eligibility checks run
// outside its transaction, under that same lock. Secrets: the stored blob is ciphertext;
// nothing here unmasks the vault key.

#include <cstdint>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

inline constexpr std::int64_t kTrashNormalWindowMs = 2'592'000'000;    // 30 days
inline constexpr std::int64_t kTrashAdvancedWindowMs = 5'184'000'000;  // 60 days

// Brings a tombstone back. Errors, all with nothing changed and no operation:
//   AutoLocked                       the gate
//   EntryNotFound (the id)           no row, or its read fails
//   InvalidHeader "entry is not deleted"
//   InvalidHeader "entry data has been purged, cannot recover"             (empty blob)
//   InvalidHeader "entry tombstone expired and cannot be recovered"        (age >= 60 days)
//   InvalidHeader "entry is in advanced-recovery window (30-60 days); use advanced recovery"
//                                    (not advanced, age >= 30 days)
//   Database / the signing error     the transaction is rolled back (the entry stays a
//                                    tombstone, no audit row; the vault's clock keeps the
//                                    stamp, the sequence counter does not move)
// A deleted_at below 1 counts as 0 and a NULL one as "deleted at the epoch" when the age is
// computed; a negative age counts as 0.
[[nodiscard]] Status restore_from_trash(Vault& vault, const Uuid& entry_id, bool advanced);
// restore_from_trash with advanced = false.
[[nodiscard]] Status restore_deleted_entry(Vault& vault, const Uuid& entry_id);
// restore_from_trash with advanced = true.
[[nodiscard]] Status recover_deleted_entry_advanced(Vault& vault, const Uuid& entry_id);

struct TrashRow {
  Uuid entry_id{};
  std::int64_t deleted_at = 0;  // ms since the Unix epoch
  bool advanced_only = false;   // 30 days old or older: only the advanced recovery restores it
};

// The tombstones that still hold content, newest deletion first: those younger than 30 days,
// and with `advanced` also those younger than 60 days. Rows with deleted_at not positive, and
// rows whose id is not UUID text, are skipped. Errors: Database (also for a listed tombstone
// whose deleted_at is NULL); nothing returned then.
[[nodiscard]] Result<std::vector<TrashRow>> list_trash(Vault& vault, bool advanced);

struct PurgeCounts {
  std::uint64_t phase2_candidates = 0;  // tombstones aged [first window, retention) that remain
  std::uint64_t permanent = 0;          // rows removed
};

// In one transaction: removes every tombstone with 0 < deleted_at < now - retention_ms
// (the cut-off not below 0), then counts those with now - retention_ms <= deleted_at <
// now - first_window_ms; commits; writes the "purge" audit row. The system calls it with
// kTrashNormalWindowMs and kTrashAdvancedWindowMs. Errors: Database, with the transaction
// rolled back (no row removed, no audit row).
[[nodiscard]] Result<PurgeCounts> purge_expired_trash(Vault& vault, std::int64_t first_window_ms,
                                                      std::int64_t retention_ms);

}  // namespace kitewharf::vault
