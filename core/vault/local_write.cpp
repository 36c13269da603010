#include "core/vault/local_write.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/revocation.h"
#include "core/sync/signed_op.h"
#include "core/vault/settings.h"

namespace kitewharf::vault {

Status pass_inactivity_gate(Vault& vault) {
  KW_TRY(check_auto_lock(vault));
  vault.touch();
  return {};
}

namespace {

std::tuple<std::uint64_t, std::uint32_t, std::array<std::uint8_t, 16>> written_key(
    const crdt::Hlc& stamp, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, 16> digest{};
  crypto::blake3_hash_into(payload, digest);
  return {stamp.wall_time, stamp.logical, digest};
}

}  // namespace

void note_written_since_open(Vault& vault, std::uint64_t seq, const crdt::Hlc& stamp,
                             std::span<const std::uint8_t> payload) {
  vault.written_since_open.insert(written_key(stamp, payload));
  vault.lowest_seq_written_since_open = std::min(vault.lowest_seq_written_since_open.value_or(seq), seq);
  // A local stamp never goes back while the folder is open, so the lowest is the oldest.
  while (vault.written_since_open.size() > kWrittenSinceOpenKept)
    vault.written_since_open.erase(vault.written_since_open.begin());
}

bool written_since_open(const Vault& vault, const crdt::Hlc& stamp, std::span<const std::uint8_t> payload) {
  return vault.written_since_open.contains(written_key(stamp, payload));
}

crdt::Hlc tick_vault_clock(Vault& vault) {
  vault.clock = crdt::hlc_tick(*vault.services.clock, vault.clock, vault.device_id);
  return vault.clock;
}

namespace {

// {wall, logical} of a stored row as a stamp of `device`, or nothing for columns no vault
// writes.
std::optional<crdt::Hlc> stored_stamp(std::int64_t wall, std::int64_t logical, const Uuid& device) {
  if (wall < 0 || logical < 0 || logical > std::int64_t{UINT32_MAX}) return std::nullopt;
  return crdt::Hlc{static_cast<std::uint64_t>(wall), static_cast<std::uint32_t>(logical), device};
}

// The stamp of this device's newest own operation, however far ahead of the wall clock: this
// device made it, so its clock was there once, and a stamp below it would lose to it.
Status take_own_floor(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT hlc_wall, hlc_logical FROM op_log WHERE device_id = ?1 AND seq = "
                                 "(SELECT MAX(seq) FROM op_log WHERE device_id = ?1)"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return {};
  const auto own = stored_stamp(stmt.column_int64(0), stmt.column_int64(1), vault.device_id);
  if (own && *own > vault.clock) vault.clock = *own;
  return {};
}

}  // namespace

Status observe_stored_stamps(Vault& vault) {
  KW_TRY(take_own_floor(vault));
  // A device's stamps grow with its seq, so its newest operation holds its newest stamp: one
  // primary-key seek per device instead of a pass over the whole log (this runs at every open).
  // Only stamps within the drift bound count: one beyond it would not be received, and taking
  // the newest alone would then leave out every lower one that can be.
  const std::uint64_t limit = crdt::hlc_current_ms(*vault.services.clock) + crdt::kMaxClockDriftMs;
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT w, l FROM (SELECT hlc_wall AS w, hlc_logical AS l FROM entries "
                                 "UNION ALL SELECT o.hlc_wall, o.hlc_logical FROM devices d JOIN op_log o "
                                 "ON o.device_id = d.device_id AND o.seq = "
                                 "(SELECT MAX(seq) FROM op_log WHERE device_id = d.device_id)) "
                                 "WHERE w <= ?1 ORDER BY 1 DESC, 2 DESC LIMIT 1"));
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX))));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return {};
  const auto stored = stored_stamp(stmt.column_int64(0), stmt.column_int64(1), Uuid{});
  if (!stored) return {};  // not a stamp this vault made
  if (auto received = crdt::hlc_receive(*vault.services.clock, vault.clock, *stored, vault.device_id))
    vault.clock = *received;
  return {};
}

Result<std::uint64_t> highest_logged_seq(store::Database& db, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("SELECT COALESCE(MAX(seq), 0) FROM op_log WHERE device_id = ?1"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::uint64_t{0};  // an aggregate always yields a row
  return store::read_u64_column(stmt, 0, "op_log max seq");
}

Status next_own_seq(store::Database& db, const Uuid& device_id, std::uint64_t& counter) {
  KW_TRY_ASSIGN(const std::uint64_t stored, highest_logged_seq(db, device_id));
  counter = std::max(counter, stored);
  return {};
}

LocalWrite::LocalWrite(Vault& vault, store::Transaction transaction)
    : vault_(&vault), transaction_(std::move(transaction)), clock_(vault.clock), counter_(vault.last_seq) {}

LocalWrite::LocalWrite(LocalWrite&& other) noexcept
    : vault_(std::exchange(other.vault_, nullptr)),
      transaction_(std::move(other.transaction_)),
      clock_(other.clock_),
      counter_(other.counter_),
      appended_(std::move(other.appended_)),
      committed_(other.committed_) {}

LocalWrite::~LocalWrite() {
  if (vault_ == nullptr || committed_) return;
  transaction_.rollback();
  vault_->clock = clock_;  // time moved on even though nothing was stored
}

Status hold_own_writes(Vault& vault, std::uint64_t expected, std::uint64_t got) {
  KW_TRY(store_meta_text(vault.db, kMetaOwnWriteHold, std::to_string(expected) + " " + std::to_string(got)));
  vault.own_write_hold = VaultError::rollback_detected(expected, got);
  return {};
}

Status release_own_writes(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("DELETE FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, kMetaOwnWriteHold));
  KW_TRY(stmt.run());
  vault.own_write_hold.reset();
  return {};
}

Status load_own_write_hold(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, kMetaOwnWriteHold));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  vault.own_write_hold.reset();
  if (!row) return {};
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  std::istringstream text(stmt.column_text(0));
  // A value this program did not write still holds the writes: a hold is never dropped unread.
  if (!(text >> expected >> got)) expected = got = 0;
  vault.own_write_hold = VaultError::rollback_detected(expected, got);
  return {};
}

namespace {

// The authors of the kept revocations that still show `device_id` revoked (local_write.h).
Result<std::vector<Uuid>> shown_revokers(store::Database& db, const Uuid& device_id) {
  std::vector<Uuid> authors;
  KW_TRY_ASSIGN(const std::vector<std::vector<std::uint8_t>> kept, load_shown_revocations(db));
  for (const std::vector<std::uint8_t>& bytes : kept) {
    auto op = records::decode_operation(bytes);
    if (!op) continue;
    KW_TRY_ASSIGN(const bool stands, shown_revocation_stands(db, *op, device_id));
    if (stands) authors.push_back(op->device_id);
  }
  return authors;
}

}  // namespace

namespace {

// Whether `op`'s author is revoked here, when `op` verifies under the author's stored key;
// nothing when the author is unknown here or the signature does not verify.
Result<std::optional<bool>> signed_by_known_device(store::Database& db, const records::Operation& op) {
  KW_TRY_ASSIGN(store::Statement row,
                db.prepare("SELECT signing_key, revoked FROM devices WHERE device_id = ?1"));
  KW_TRY(row.bind_text(1, op.device_id.to_string()));
  KW_TRY_ASSIGN(const bool known, row.step());
  if (!known) return std::optional<bool>{};
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> key, store::read_blob_column(row, 0, "devices.signing_key"));
  if (key.size() != 32 || !sync::verify_operation(op, key)) return std::optional<bool>{};
  return std::optional<bool>(row.column_int64(1) != 0);
}

}  // namespace

Result<bool> shown_revocation_stands(store::Database& db, const records::Operation& op,
                                     const Uuid& device_id) {
  if (op.op_type != records::OpType::DeviceRevoke || op.entry_id != device_id || op.device_id == device_id)
    return false;
  KW_TRY_ASSIGN(const std::optional<bool> author_revoked, signed_by_known_device(db, op));
  if (!author_revoked) return false;
  if (!*author_revoked) return true;
  // Its author is revoked here: the revocation stands only as one of two that crossed, every
  // logged revocation of its author being `device_id`'s own, made beyond the cut-off it states
  // for `device_id`, with a cut-off below it.
  const std::uint64_t stated = sync::revocation_of(op).cutoff_seq;
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare(sync::kOpLogSelect + "WHERE op_type = ?1 AND entry_id = ?2 AND device_id <> ?2"));
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceRevoke)));
  KW_TRY(stmt.bind_text(2, op.device_id.to_string()));
  bool any = false;
  while (true) {
    KW_TRY_ASSIGN(const bool next, stmt.step());
    if (!next) break;
    KW_TRY_ASSIGN(const records::Operation theirs, sync::read_op_log_row(stmt));
    if (theirs.device_id != device_id || theirs.seq <= stated ||
        sync::revocation_of(theirs).cutoff_seq >= op.seq)
      return false;
    any = true;
  }
  return any;
}

Result<bool> shown_revoker_revocation_stands(store::Database& db, const records::Operation& op,
                                             const Uuid& device_id) {
  if (op.op_type != records::OpType::DeviceRevoke || !op.entry_id || *op.entry_id == device_id ||
      op.device_id == *op.entry_id || op.device_id == device_id)
    return false;
  KW_TRY_ASSIGN(const std::vector<Uuid> revokers, revokers_of(db, device_id));
  if (std::find(revokers.begin(), revokers.end(), *op.entry_id) == revokers.end()) return false;
  KW_TRY_ASSIGN(const std::optional<bool> author_revoked, signed_by_known_device(db, op));
  if (!author_revoked) return false;
  if (!*author_revoked) return true;
  // Its author is revoked here: what it did up to its cut-off stands.
  store::StatementCache sql(db);
  KW_TRY_ASSIGN(const auto revocations, sync::load_revocations(sql));
  const auto author = revocations.find(op.device_id);
  return author != revocations.end() && op.seq <= author->second.cutoff_seq;
}

Result<std::vector<Uuid>> revoked_revokers(store::Database& db, const Uuid& device_id) {
  std::vector<Uuid> revoked;
  KW_TRY_ASSIGN(const std::vector<std::vector<std::uint8_t>> kept, load_shown_revocations(db));
  for (const std::vector<std::uint8_t>& bytes : kept) {
    auto op = records::decode_operation(bytes);
    if (!op || !op->entry_id || *op->entry_id == device_id) continue;
    KW_TRY_ASSIGN(const bool stands, shown_revoker_revocation_stands(db, *op, device_id));
    if (stands) revoked.push_back(*op->entry_id);
  }
  std::sort(revoked.begin(), revoked.end());
  revoked.erase(std::unique(revoked.begin(), revoked.end()), revoked.end());
  return revoked;
}

Result<std::vector<std::vector<std::uint8_t>>> load_shown_revocations(store::Database& db) {
  std::vector<std::vector<std::uint8_t>> kept;
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare("SELECT value FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, kMetaShownRevocations));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return kept;
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, store::read_blob_column(stmt, 0, "vault_meta.value"));
  // Each kept operation as a 4-byte big-endian length and its bytes; a tail that does not
  // read is left out.
  std::size_t at = 0;
  while (at + 4 <= bytes.size() && kept.size() < 2 * kMaxShownRevocations) {
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | std::size_t{bytes[at + 3]};
    at += 4;
    if (length > kMaxShownRevocationBytes || length > bytes.size() - at) break;
    kept.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return kept;
}

Status store_shown_revocations(store::Database& db, std::span<const std::vector<std::uint8_t>> encoded) {
  std::vector<std::uint8_t> bytes;
  std::size_t kept = 0;
  for (const std::vector<std::uint8_t>& op : encoded) {
    if (kept == 2 * kMaxShownRevocations) break;
    if (op.size() > kMaxShownRevocationBytes) continue;
    const auto n = static_cast<std::uint32_t>(op.size());
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    bytes.insert(bytes.end(), op.begin(), op.end());
    ++kept;
  }
  return store_meta_blob(db, kMetaShownRevocations, bytes);
}

Result<std::vector<Uuid>> revokers_of(store::Database& db, const Uuid& device_id) {
  std::vector<Uuid> revokers;
  KW_TRY_ASSIGN(store::Statement row, db.prepare("SELECT revoked FROM devices WHERE device_id = ?1"));
  KW_TRY(row.bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool present, row.step());
  KW_TRY_ASSIGN(std::vector<Uuid> shown, shown_revokers(db, device_id));
  const auto with_shown = [&](std::vector<Uuid> logged) {
    logged.insert(logged.end(), shown.begin(), shown.end());
    std::sort(logged.begin(), logged.end());
    logged.erase(std::unique(logged.begin(), logged.end()), logged.end());
    return logged;
  };
  if (!present || row.column_int64(0) == 0) return with_shown(std::move(revokers));
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("SELECT DISTINCT device_id FROM op_log WHERE op_type = ?1 AND entry_id = ?2 AND "
                           "device_id <> ?2 ORDER BY device_id"));
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(records::OpType::DeviceRevoke)));
  KW_TRY(stmt.bind_text(2, device_id.to_string()));
  while (true) {
    KW_TRY_ASSIGN(const bool next, stmt.step());
    if (!next) break;
    if (const auto author = Uuid::parse(stmt.column_text(0))) revokers.push_back(*author);
  }
  return with_shown(std::move(revokers));
}

Result<bool> refresh_revoked_hold(Vault& vault) {
  KW_TRY_ASSIGN(const std::vector<Uuid> revokers, revokers_of(vault.db, vault.device_id));
  const bool was_held = vault.revoked_hold.has_value();
  if (revokers.empty()) {
    vault.revoked_hold.reset();
  } else {
    vault.revoked_hold = VaultError::device_revoked(vault.device_id);
  }
  return was_held && !vault.revoked_hold;
}

Result<LocalWrite> LocalWrite::begin(Vault& vault) {
  if (vault.revoked_hold) return fail(*vault.revoked_hold);
  if (vault.own_write_hold) return fail(*vault.own_write_hold);
  KW_TRY_ASSIGN(store::Transaction transaction,
                store::Transaction::begin(vault.db, store::Transaction::Mode::Immediate));
  LocalWrite write(vault, std::move(transaction));
  KW_TRY(next_own_seq(vault.db, vault.device_id, write.counter_));
  return write;
}

crdt::Hlc LocalWrite::stamp() {
  clock_ = crdt::hlc_tick(*vault_->services.clock, clock_, vault_->device_id);
  return clock_;
}

crdt::Hlc LocalWrite::stamp_above(const crdt::Hlc& floor) {
  // The floor's time and counter taken as this device's own: the tick then counts above it.
  const crdt::Hlc raised{floor.wall_time, floor.logical, vault_->device_id};
  if (raised > clock_) clock_ = raised;
  return stamp();
}

Result<records::Operation> LocalWrite::append(const crdt::Hlc& stamp, records::OpType op_type,
                                              std::optional<Uuid> entry_id,
                                              std::optional<std::string> field_key,
                                              std::vector<std::uint8_t> encrypted_delta) {
  const std::uint64_t seq = counter_ + 1;
  KW_TRY_ASSIGN(records::Operation op, sync::sign_operation(vault_->device_id, seq, stamp, op_type, entry_id,
                                                            std::move(field_key), std::move(encrypted_delta),
                                                            vault_->signing_key, *vault_->services.random));
  KW_TRY(sync::append_op_log(vault_->db, op));
  counter_ = seq;
  appended_.push_back(op);
  return op;
}

Result<LocalWrite::Mark> LocalWrite::mark() {
  KW_TRY(vault_->db.exec("SAVEPOINT local_write_step"));
  return Mark{counter_, appended_.size()};
}

Status LocalWrite::undo_to(const Mark& mark) {
  // ROLLBACK TO keeps the savepoint open; RELEASE then removes it.
  KW_TRY(vault_->db.exec("ROLLBACK TO local_write_step; RELEASE local_write_step"));
  counter_ = mark.counter;
  appended_.resize(std::min(appended_.size(), mark.appended));
  return {};
}

Status LocalWrite::release(const Mark& /*mark*/) { return vault_->db.exec("RELEASE local_write_step"); }

Status LocalWrite::commit() {
  const Status committed = transaction_.commit();
  if (!committed) return committed;  // the drop writes the clock back, not the counter
  committed_ = true;
  vault_->clock = clock_;
  vault_->last_seq = counter_;
  for (const records::Operation& op : appended_)
    note_written_since_open(*vault_, op.seq, op.hlc, op.encrypted_delta);
  return {};
}

}  // namespace kitewharf::vault
