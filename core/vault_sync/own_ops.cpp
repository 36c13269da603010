// Design of this device's own operations as others hold them (the contract is in own_ops.h).
//
// Invariants between batches; `check_own_ops_invariants` checks each by its number:
//   O1. The own log is this device's seqs 1..N without a gap, each signed under its key with
//       a stamp of its own id, and the last own seq used is at least N: set-aside operations
//       leave the log from a seq on, and the engine takes own operations back only at the
//       counter's next seq.
//   O2. The device's clock is at or above every own stamp in the log: an operation issued
//       again keeps its stamp, which stays the clock's floor (settle_own_ops raises it).
//   O3. "own_seq_confirmed" is at most N: only a copy seen equal to a logged operation
//       confirms (prepare_own_ops), and setting aside lowers it to the new end.
//   O4. While set-aside rows wait ("own_set_aside:"), each is an operation signed under this
//       device's key, and writes are held as "rollback detected: expected seq >= {E}, got
//       {F}", F the first set-aside seq and E above what verified copies show others hold
//       (others_shown_to_hold: the log, "own_seq_relay_seen", own copies waiting in the
//       quarantine; never a sender's counter), so that no write takes a seq others hold.
//   O5. A copy in use ("own_copy_in_use") holds the writes for good.
//   O6. The hold in memory is the stored one ("own_write_hold").
// Rules that keep them:
//   - What others hold is worked out afresh from verified copies (O4); a claim holds nothing.
//   - An own operation issued again at a new seq keeps its kind, target, payload and stamp:
//     last-writer-wins then weighs it as the edit it was, and a newer edit made elsewhere
//     meanwhile stays the newest. A change this program wrote since it opened the folder takes
//     instead the lowest stamp above the own log's operations on the same part of the entry
//     where one is stamped as high (the folder's past, stamped ahead by a clock put right
//     since): the person's change stays newer than the device's own older ones, and below a
//     newer edit made elsewhere, which a device stamps above what it holds. Any change takes
//     the next free stamp where another own operation on the same part of the entry carries
//     its own (equal stamps order no two versions of one part); the later changes of that part
//     it passes then go again above it.
//   - A second copy in use is told by what a copy cannot share, not by stamps (a clock that
//     ran ahead and was put right stamps a lost past later than the new writes) nor by seqs (a
//     peer holding more of the lost past, met after a settling, shows it at the very seqs the
//     settling issued again), nor by the folder's own log alone: a folder put back from any copy
//     holds a past that other lineages of the folder, put back and healed before it, took and
//     issued again above, exactly as a second live writer would. What no copy holds is what
//     this program wrote since it opened the folder (`Vault::written_since_open`): a verified
//     copy, not written here, that issues again above an operation the own log keeps (same
//     kind, target, payload and stamp; below what the batch sets aside and any set-aside seq
//     that waits) a change written since the open shows a writer that took it from this one
//     while both run. A payload is sealed afresh for each change, so only a writer that took
//     this program's operation, kept it at its seq and then settled a fork against it signs
//     one. This folder's own such copies (the logged one, a set-aside one, one issued again
//     and set aside in a later step where the log holds a version whose effect is logged
//     elsewhere too) are left out.
//   - Peer to peer, copies of the folder that meet directly sign their requests as one device
//     and take each other's writes at once, so that neither ever issues again what the other
//     wrote: each is told by the other's request instead (note_copy_in_use). A request of this
//     device's id, signed under its key over the connection it came on, that this program did
//     not send, comes from another program that holds this folder and runs beside this one.

#include "core/vault_sync/own_ops.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/crdt/hlc.h"
#include "core/store/typed_column.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/signed_op.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault_sync/op_export.h"

namespace kitewharf::vault_sync {

using vault::Vault;

namespace {

Result<std::optional<std::string>> own_meta_text(Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(stmt.column_text(0));
}

// A stored own seq; a missing or unreadable value is 0.
Result<std::uint64_t> own_meta_seq(Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(const std::optional<std::string> text, own_meta_text(vault, key));
  std::uint64_t value = 0;
  if (!text) return value;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::uint64_t{0};
  return value;
}

Result<std::uint64_t> confirmed_own_seq(Vault& vault) { return own_meta_seq(vault, kMetaOwnSeqConfirmed); }

// The highest own seq that others are shown to hold: the own log's end; the highest seq up to
// which a relay pull served copies of the own operations as they were logged here
// ("own_seq_relay_seen"; the relay keeps them); or the highest copy of an own operation above
// the log that waits in the quarantine for the seqs below it and verifies under this device's
// key. Only what this device signed shows that others hold more of its log; a sender's counter
// for this device is its claim and counts for nothing here.
Result<std::uint64_t> others_shown_to_hold(Vault& vault, std::uint64_t own_max) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT op_blob FROM isolated_ops WHERE device_id = ?1 AND seq > ?2 "
                                 "AND reason NOT LIKE 'awaiting entry %' ORDER BY seq DESC"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(own_max)));
  KW_TRY_ASSIGN(const std::uint64_t relay_seen, own_meta_seq(vault, kMetaOwnSeqRelaySeen));
  const std::uint64_t shown = std::max(own_max, relay_seen);
  const crypto::Ed25519PublicKey& key = vault.signing_key.public_key();
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return shown;
    auto op = records::decode_operation(stmt.column_blob(0));
    if (!op || op->device_id != vault.device_id || op->seq <= shown) continue;
    if (sync::verify_operation(*op, key)) return op->seq;
  }
}

// The logged own operation at `seq`, if any.
Result<std::optional<records::Operation>> logged_own(Vault& vault, std::uint64_t seq) {
  return logged_op_at(vault, vault.device_id, seq);
}

// The own log read forward over seqs `first`..`last` by one statement, for a walk that asks
// for ascending seqs: a query per seq would prepare a statement and take the database's read
// lock again for each of them. `at` gives what `logged_own` gives for the same seq, as long
// as the seqs asked for do not go down and the log does not change during the walk.
class OwnLogWalk {
 public:
  [[nodiscard]] static Result<OwnLogWalk> open(Vault& vault, std::uint64_t first, std::uint64_t last) {
    KW_TRY_ASSIGN(
        store::Statement stmt,
        vault.db.prepare(sync::kOpLogSelect + "WHERE device_id = ?1 AND seq BETWEEN ?2 AND ?3 ORDER BY seq"));
    KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
    KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(std::min(first, kMaxSeq))));
    KW_TRY(stmt.bind_int64(3, static_cast<std::int64_t>(std::min(last, kMaxSeq))));
    return OwnLogWalk(std::move(stmt));
  }

  [[nodiscard]] Result<std::optional<records::Operation>> at(std::uint64_t seq) {
    while (!done_ && (!row_seq_ || *row_seq_ < seq)) {
      KW_TRY_ASSIGN(const bool row, stmt_.step());
      if (!row) {
        done_ = true;
        break;
      }
      // A seq that does not read as one (below 1) is one that no seq asked for matches.
      const auto read = store::read_u64_column(stmt_, 1, "op_log.seq");
      row_seq_ = read ? *read : 0;
    }
    if (done_ || *row_seq_ != seq) return std::optional<records::Operation>{};
    KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt_));
    return std::optional<records::Operation>(std::move(op));
  }

  // Ends the statement's read of the log (before the caller writes).
  [[nodiscard]] Status close() { return stmt_.reset(); }

 private:
  static constexpr std::uint64_t kMaxSeq =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  explicit OwnLogWalk(store::Statement stmt) : stmt_(std::move(stmt)) {}
  store::Statement stmt_;
  std::optional<std::uint64_t> row_seq_;  // the seq of the row the statement stands on
  bool done_ = false;
};

bool same_own_op(const records::Operation& a, const records::Operation& b) {
  return a.tracking_id == b.tracking_id && a.signature == b.signature;
}

// Whether the own log holds, at another seq than `op`'s, an operation of the same kind on the
// same target with the same payload, stamped at least as high: `op`'s effect is logged here
// whatever becomes of its seq. So it is after a fork at a seq was settled (settle_own_ops
// issues both versions again above it), and for an operation that was itself such a
// version issued again, whose first one the log holds.
//
// A Create also gives its entry its creation time, the earliest millisecond among the entry's
// Creates. A Create with the same payload stamped in a later millisecond (one issued again above
// the folder's past, or a restore from the trash that sealed the same bytes) brings the fields
// and the stamp but not that time: it holds `op`'s effect only where a Create of the entry, of
// any device and other than `op` itself, is logged in `op`'s millisecond or earlier.
//
// With `first_counts` false, an operation below `op` with the very same stamp (one that `op`
// issues again) does not count: `op` was issued again above it because that seq is forked, and
// a device that keeps the other version there gets `op`'s effect only from a copy above.
Result<bool> effect_logged_elsewhere(Vault& vault, const records::Operation& op, bool first_counts = true) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare(
          std::string("SELECT 1 FROM op_log WHERE device_id = ?1 AND seq <> ?2 AND op_type = ?3 "
                      "AND entry_id IS ?4 AND field_key IS ?5 AND encrypted_delta = ?6 "
                      "AND (hlc_wall > ?7 OR (hlc_wall = ?7 AND hlc_logical >= ?8)) "
                      "AND (?3 <> ?9 OR hlc_wall = ?7 OR EXISTS (SELECT 1 FROM op_log AS earlier "
                      "WHERE earlier.entry_id = ?4 AND earlier.op_type = ?9 AND earlier.hlc_wall <= ?7 "
                      "AND NOT (earlier.device_id = ?1 AND earlier.seq = ?2)))") +
          (first_counts ? "" : " AND NOT (seq < ?2 AND hlc_wall = ?7 AND hlc_logical = ?8)") + " LIMIT 1"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(op.seq)));
  KW_TRY(stmt.bind_int64(3, records::op_type_code(op.op_type)));
  KW_TRY(stmt.bind_optional_text(
      4, op.entry_id ? std::optional<std::string>(op.entry_id->to_string()) : std::nullopt));
  KW_TRY(stmt.bind_optional_text(5, op.field_key));
  KW_TRY(stmt.bind_blob(6, op.encrypted_delta));
  KW_TRY(stmt.bind_int64(7, op.hlc.wall_time));
  KW_TRY(stmt.bind_int64(8, op.hlc.logical));
  KW_TRY(stmt.bind_int64(9, records::op_type_code(records::OpType::Create)));
  return stmt.step();
}

// Whether `copy`, an own operation a batch brought that differs from the logged one at a seq
// up to the confirmed one, is a fork not settled yet. Devices that took the other version of
// a seq first hold it for good, so its copies keep coming; once the effects of both versions
// are logged at other seqs, every device gets both, and the copy is no news. (Above the
// confirmed seq even such a copy is taken back; settling then issues nothing again, and this
// device ends with the relay's operation at that seq, as every device that syncs through the
// relay alone does.)
Result<bool> unsettled_fork(Vault& vault, const records::Operation& mine, const records::Operation& copy) {
  KW_TRY_ASSIGN(const bool theirs_here, effect_logged_elsewhere(vault, copy));
  if (!theirs_here) return true;
  KW_TRY_ASSIGN(const bool mine_elsewhere, effect_logged_elsewhere(vault, mine));
  return !mine_elsewhere;
}

// Whether an own operation that changes the part of the entry `op` changes (same_entry_target;
// for an operation on no entry, any own operation) carries `stamp`: two versions of one part
// with one stamp would be ordered by nothing. Operations on other parts may share a stamp, as
// the lineages of a folder put back do when they count on from the same clock floor.
Result<bool> own_stamp_logged_on(Vault& vault, const crdt::Hlc& stamp, const records::Operation& op) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare("SELECT 1 FROM op_log WHERE device_id = ?1 AND hlc_wall = ?2 AND hlc_logical = ?3 "
                       "AND (?4 IS NULL OR (entry_id = ?4 AND (?5 IS NULL OR field_key IS NULL OR "
                       "field_key = ?5))) LIMIT 1"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(stamp.wall_time)));
  KW_TRY(stmt.bind_int64(3, static_cast<std::int64_t>(stamp.logical)));
  KW_TRY(stmt.bind_optional_text(
      4, op.entry_id ? std::optional<std::string>(op.entry_id->to_string()) : std::nullopt));
  KW_TRY(stmt.bind_optional_text(5, op.entry_id ? op.field_key : std::nullopt));
  return stmt.step();
}

// Whether two operations of this device change the same part of one entry: the same entry,
// and the same field or one of them not naming a field (a whole entry, or a field named only
// inside the sealed payload).
bool same_entry_target(const records::Operation& a, const records::Operation& b) {
  return a.entry_id && a.entry_id == b.entry_id &&
         (!a.field_key || !b.field_key || a.field_key == b.field_key);
}

// The highest stamp among the own log's operations that change the part of the entry `op`
// changes (same_entry_target) and that this program did not write since it opened the folder,
// or nothing.
Result<std::optional<crdt::Hlc>> highest_past_stamp_on(Vault& vault, const records::Operation& op) {
  if (!op.entry_id) return std::optional<crdt::Hlc>{};
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare(
          "SELECT hlc_wall, hlc_logical, encrypted_delta FROM op_log WHERE device_id = ?1 AND entry_id = ?2 "
          "AND (?3 IS NULL OR field_key IS NULL OR field_key = ?3) "
          "ORDER BY hlc_wall DESC, hlc_logical DESC"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_text(2, op.entry_id->to_string()));
  KW_TRY(stmt.bind_optional_text(3, op.field_key));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<crdt::Hlc>{};
    KW_TRY_ASSIGN(const std::uint64_t wall, store::read_u64_column(stmt, 0, "op_log.hlc_wall"));
    KW_TRY_ASSIGN(const std::uint64_t logical, store::read_u64_column(stmt, 1, "op_log.hlc_logical"));
    const crdt::Hlc stamp{wall, static_cast<std::uint32_t>(std::min<std::uint64_t>(logical, UINT32_MAX)),
                          vault.device_id};
    if (!vault::written_since_open(vault, stamp, stmt.column_blob(2))) return std::optional<crdt::Hlc>(stamp);
  }
}

// The stamp that follows `stamp` in this device's order, with nothing between them.
crdt::Hlc next_own_stamp(const crdt::Hlc& stamp) {
  if (stamp.logical == std::numeric_limits<std::uint32_t>::max())
    return {stamp.wall_time + 1, 0, stamp.device_id};
  return {stamp.wall_time, stamp.logical + 1, stamp.device_id};
}

// The own log's operations on the part of the entry `change` changes that this program wrote
// since it opened the folder (with `this_run_only` false: whichever run wrote them), stamped
// above `change` and at most `up_to`, by stamp: the later changes that `change`, raised to
// `up_to`, passes.
Result<std::vector<records::Operation>> later_changes_passed(Vault& vault, const records::Operation& change,
                                                             const crdt::Hlc& up_to,
                                                             bool this_run_only = true) {
  std::vector<records::Operation> out;
  if (!change.entry_id) return out;
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare(sync::kOpLogSelect +
                       "WHERE device_id = ?1 AND entry_id = ?2 AND (?3 IS NULL OR field_key IS NULL OR "
                       "field_key = ?3) AND (hlc_wall > ?4 OR (hlc_wall = ?4 AND hlc_logical > ?5)) "
                       "AND (hlc_wall < ?6 OR (hlc_wall = ?6 AND hlc_logical <= ?7)) "
                       "ORDER BY hlc_wall, hlc_logical"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_text(2, change.entry_id->to_string()));
  KW_TRY(stmt.bind_optional_text(3, change.field_key));
  KW_TRY(stmt.bind_int64(4, static_cast<std::int64_t>(change.hlc.wall_time)));
  KW_TRY(stmt.bind_int64(5, change.hlc.logical));
  KW_TRY(stmt.bind_int64(6, static_cast<std::int64_t>(up_to.wall_time)));
  KW_TRY(stmt.bind_int64(7, up_to.logical));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return out;
    KW_TRY_ASSIGN(records::Operation op, sync::read_op_log_row(stmt));
    if (!this_run_only || vault::written_since_open(vault, op.hlc, op.encrypted_delta))
      out.push_back(std::move(op));
  }
}

// The changes this program wrote since it opened the folder that the own log holds on the part
// of the entry `past` changes, stamped at most as high as `past`, with no copy logged above it:
// the changes of this run that `past`, an operation of the folder's past taken back, passes.
Result<std::vector<records::Operation>> changes_passed_by(Vault& vault, const records::Operation& past) {
  records::Operation from = past;
  from.hlc = crdt::Hlc{0, 0, vault.device_id};
  KW_TRY_ASSIGN(std::vector<records::Operation> below, later_changes_passed(vault, from, past.hlc));
  KW_TRY_ASSIGN(store::Statement above,
                vault.db.prepare("SELECT 1 FROM op_log WHERE device_id = ?1 AND encrypted_delta = ?2 AND "
                                 "(hlc_wall > ?3 OR (hlc_wall = ?3 AND hlc_logical > ?4)) LIMIT 1"));
  std::vector<records::Operation> out;
  for (records::Operation& op : below) {
    KW_TRY(above.reset());
    KW_TRY(above.bind_text(1, vault.device_id.to_string()));
    KW_TRY(above.bind_blob(2, op.encrypted_delta));
    KW_TRY(above.bind_int64(3, static_cast<std::int64_t>(past.hlc.wall_time)));
    KW_TRY(above.bind_int64(4, past.hlc.logical));
    KW_TRY_ASSIGN(const bool raised, above.step());
    if (!raised) out.push_back(std::move(op));
  }
  return out;
}

// The stamp of a change of this folder's (`old`, set aside) issued again after `issued`: its
// own, unless one of these is stamped as high or higher (then the lowest stamp above them that
// no own operation carries), or an own operation on the same part of the entry carries that
// very stamp (then the next free one; equal stamps order no two versions of one part).
//   - For a change this program wrote since it opened the folder: the own log's operations on
//     the same part of the entry that it did not write in this run, and `issued`'s. With one
//     live copy of the folder those were written before: the folder's past, taken back from
//     others, which a clock that ran ahead before the folder was put back stamped later than
//     the change. The change stays newer than the device's own older ones. Among the changes
//     of this run the earlier stay below the later: `issued` holds the earlier, and a later
//     one the log holds that the raised change passes is issued again above it (settle).
//   - For a change the folder held when it was opened, nothing: the folder may have been put
//     back from a copy made before its lost past was written, so that stamps alone order them.
// A newer edit made elsewhere stays the newest either way: a device stamps an edit above what
// it holds, and its clock counts above a stamp it receives.
Result<crdt::Hlc> stamp_issued_again(Vault& vault, const records::Operation& old,
                                     const std::vector<records::Operation>& issued) {
  crdt::Hlc stamp{old.hlc.wall_time, old.hlc.logical, vault.device_id};
  if (vault::written_since_open(vault, old.hlc, old.encrypted_delta)) {
    KW_TRY_ASSIGN(std::optional<crdt::Hlc> floor, highest_past_stamp_on(vault, old));
    for (const records::Operation& earlier : issued) {
      if (same_entry_target(earlier, old) && (!floor || earlier.hlc > *floor)) floor = earlier.hlc;
    }
    if (floor && *floor >= stamp)
      stamp = next_own_stamp(crdt::Hlc{floor->wall_time, floor->logical, vault.device_id});
  }
  while (true) {
    const bool in_issued = std::any_of(issued.begin(), issued.end(), [&](const records::Operation& op) {
      return op.hlc.wall_time == stamp.wall_time && op.hlc.logical == stamp.logical &&
             (!old.entry_id || same_entry_target(op, old));
    });
    KW_TRY_ASSIGN(const bool in_log, own_stamp_logged_on(vault, stamp, old));
    if (!in_issued && !in_log) return stamp;
    stamp = next_own_stamp(stamp);
  }
}

// Whether the own log holds, below `op`'s seq and below `below`, an operation of the same kind
// on the same target with the same payload and the very same stamp: `op` issues that one again
// further up. This
// device does so only when it settles a fork (settle_own_ops), and only with a version it
// holds at a lower seq or a write of its own it set aside; a payload is sealed afresh for
// each change, so no other writer's operation carries one of this folder's own unless that
// writer took it from this folder (read through the stamp index, so a long log costs
// nothing here).
Result<bool> issues_logged_again(Vault& vault, const records::Operation& op, std::uint64_t below) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare("SELECT 1 FROM op_log WHERE hlc_wall = ?1 AND hlc_logical = ?2 AND device_id = ?3 "
                       "AND seq < ?4 AND op_type = ?5 AND entry_id IS ?6 AND field_key IS ?7 "
                       "AND encrypted_delta = ?8 LIMIT 1"));
  KW_TRY(stmt.bind_int64(1, op.hlc.wall_time));
  KW_TRY(stmt.bind_int64(2, op.hlc.logical));
  KW_TRY(stmt.bind_text(3, vault.device_id.to_string()));
  KW_TRY(stmt.bind_int64(4, static_cast<std::int64_t>(std::min(op.seq, below))));
  KW_TRY(stmt.bind_int64(5, records::op_type_code(op.op_type)));
  KW_TRY(stmt.bind_optional_text(
      6, op.entry_id ? std::optional<std::string>(op.entry_id->to_string()) : std::nullopt));
  KW_TRY(stmt.bind_optional_text(7, op.field_key));
  KW_TRY(stmt.bind_blob(8, op.encrypted_delta));
  return stmt.step();
}

// The row of a set-aside operation: by seq, then tracking id, and for one that was taken back
// from others (not written by this folder) a mark after that.
constexpr std::string_view kTakenBackMark = ":taken";

std::string set_aside_key(const records::Operation& op, bool taken_back) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(op.seq));
  return std::string(kMetaOwnSetAsidePrefix) + digits + ":" + op.tracking_id.to_string() +
         (taken_back ? std::string(kTakenBackMark) : std::string());
}

struct SetAside {
  records::Operation op;
  bool taken_back = false;  // taken back from others while earlier set-aside ones waited
};

Result<std::vector<SetAside>> load_set_aside(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT key, value FROM vault_meta WHERE key >= ?1 "
                                                        "AND key < ?2 ORDER BY key"));
  const std::string prefix(kMetaOwnSetAsidePrefix);
  KW_TRY(stmt.bind_text(1, prefix));
  KW_TRY(stmt.bind_text(2, prefix.substr(0, prefix.size() - 1) + ";"));  // ';' follows ':'
  std::vector<SetAside> out;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return out;
    const bool taken_back = stmt.column_text(0).ends_with(kTakenBackMark);
    const std::vector<std::uint8_t> blob = stmt.column_blob(1);
    auto op = records::decode_operation(blob);
    if (!op) return fail(VaultError::serialization("own set-aside op decode: " + op.error().message));
    out.push_back(SetAside{std::move(*op), taken_back});
  }
}

Status drop_set_aside(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("DELETE FROM vault_meta WHERE key >= ?1 AND key < ?2"));
  const std::string prefix(kMetaOwnSetAsidePrefix);
  KW_TRY(stmt.bind_text(1, prefix));
  KW_TRY(stmt.bind_text(2, prefix.substr(0, prefix.size() - 1) + ";"));
  return stmt.run();
}

// Takes this device's own operations from `from` on out of op_log into the set-aside rows
// and holds the writes, in one transaction.
Status set_aside_from(Vault& vault, std::uint64_t from, std::uint64_t others_hold) {
  KW_TRY_ASSIGN(const std::vector<records::Operation> mine, ops_of_device(vault, vault.device_id, from - 1));
  // While operations set aside before wait to be settled, this device writes nothing: what its
  // log holds from the first of them on was taken back from others since.
  KW_TRY_ASSIGN(const std::vector<SetAside> waiting, load_set_aside(vault));
  std::optional<std::uint64_t> waiting_from;
  std::set<std::string> written_here;
  for (const SetAside& row : waiting) {
    waiting_from = std::min(waiting_from.value_or(row.op.seq), row.op.seq);
    if (!row.taken_back) written_here.insert(set_aside_key(row.op, false));
  }
  KW_TRY_ASSIGN(store::Transaction transaction,
                store::Transaction::begin(vault.db, store::Transaction::Mode::Immediate));
  for (const records::Operation& op : mine) {
    // One row per operation: a seq set aside before may be set aside again holding another
    // operation (one taken back meanwhile), and the first must not be lost. A write of this
    // folder's that came back keeps the row it had.
    const bool taken_back = waiting_from && op.seq >= *waiting_from;
    if (taken_back && written_here.contains(set_aside_key(op, false))) continue;
    KW_TRY(vault::store_meta_blob(vault.db, set_aside_key(op, taken_back), records::encode_operation(op)));
  }
  KW_TRY_ASSIGN(store::Statement erase,
                vault.db.prepare("DELETE FROM op_log WHERE device_id = ?1 AND seq >= ?2"));
  KW_TRY(erase.bind_text(1, vault.device_id.to_string()));
  KW_TRY(erase.bind_int64(2, static_cast<std::int64_t>(from)));
  KW_TRY(erase.run());
  // A stored snapshot of this device counts the set-aside operations; handed out, it would
  // carry their effects to devices whose logs hold other operations at those seqs.
  KW_TRY_ASSIGN(store::Statement stale, vault.db.prepare("DELETE FROM snapshots WHERE device_id = ?1"));
  KW_TRY(stale.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stale.run());
  KW_TRY(vault::hold_own_writes(vault, others_hold + 1, from));
  KW_TRY(transaction.commit());
  vault.last_seq = from - 1;
  vault::diagnostics_of(vault.services)
      << "[Kitewharf] other devices hold operations of this device up to seq " << others_hold
      << " that its log lacks (its folder was put back from a copy?): " << mine.size()
      << " own operation(s) from seq " << from << " set aside to be issued again above them\n";
  return {};
}

// The first seq at which a batch's copy of an own operation shows another live copy of this
// folder: a copy not written here that issues again, above, an operation the own log holds
// below `set_aside_now` (the first seq this batch sets aside, or above the log) and below
// every set-aside seq that waits (issues_logged_again), where that operation is a change this
// program wrote since it opened the folder. Only a writer that took it from this one while both
// run, kept it at its seq and then settled a fork of its own makes one. The folder's past never
// does, however often it was put back: whatever a lineage of it issued again, it issued before
// this program opened the folder, from what it took of that past. Left out are this folder's own
// copies too: the logged one at that seq, a set-aside one, and one that this folder issued
// again before and then set aside in a later step, where the log holds another version whose
// effect it holds at another seq as well (a fork settled before). Only copies above the
// confirmed seq are read, each with one primary-key read and, where it differs, one read of
// the stamp index.
Result<std::optional<std::uint64_t>> copy_in_use_shown(
    Vault& vault, const std::map<std::uint64_t, const records::Operation*>& theirs, std::uint64_t confirmed,
    std::uint64_t set_aside_now) {
  std::optional<std::vector<SetAside>> waiting;
  std::uint64_t kept_below = set_aside_now;
  for (auto it = theirs.upper_bound(confirmed); it != theirs.end(); ++it) {
    const records::Operation& copy = *it->second;
    // What the copy issues again is a change this program wrote, or it shows nothing: a folder
    // put back holds its own past, and a lineage of it that healed earlier took and issued
    // again what that past holds, long before this program opened the folder.
    if (!vault::written_since_open(vault, copy.hlc, copy.encrypted_delta)) continue;
    KW_TRY_ASSIGN(const std::optional<records::Operation> mine, logged_own(vault, copy.seq));
    if (mine && same_own_op(*mine, copy)) continue;
    if (!waiting) {
      KW_TRY_ASSIGN(std::vector<SetAside> rows, load_set_aside(vault));
      waiting = std::move(rows);
      for (const SetAside& row : *waiting) kept_below = std::min(kept_below, row.op.seq);
    }
    if (std::any_of(waiting->begin(), waiting->end(),
                    [&](const SetAside& row) { return same_own_op(row.op, copy); }))
      continue;
    KW_TRY_ASSIGN(const bool again, issues_logged_again(vault, copy, kept_below));
    if (!again) continue;
    if (mine) {
      KW_TRY_ASSIGN(const bool settled, effect_logged_elsewhere(vault, *mine));
      if (settled) continue;
    }
    return std::optional<std::uint64_t>(copy.seq);
  }
  return std::optional<std::uint64_t>{};
}

Result<bool> own_device_revoked(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT revoked FROM devices WHERE device_id = ?1"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

std::string copy_in_use_text(std::uint64_t seq) {
  return "another copy of this device's folder writes as this device (seq " + std::to_string(seq) +
         "): pair that copy as a device of its own";
}

}  // namespace

Result<OwnOpsPlan> prepare_own_ops(Vault& vault, std::span<const records::Operation> ops) {
  KW_TRY_ASSIGN(const std::uint64_t own_max, vault::highest_logged_seq(vault.db, vault.device_id));
  // A device that knows it is revoked has nothing to take back or issue again: every device
  // refuses what it writes from now on.
  KW_TRY_ASSIGN(const bool revoked, own_device_revoked(vault));
  if (revoked) return OwnOpsPlan{own_max};
  KW_TRY_ASSIGN(std::uint64_t confirmed, confirmed_own_seq(vault));
  confirmed = std::min(confirmed, own_max);

  // The batch's copies of own operations, by seq (the first of a seq).
  std::map<std::uint64_t, const records::Operation*> theirs;
  const crypto::Ed25519PublicKey& key = vault.signing_key.public_key();
  for (const records::Operation& op : ops) {
    if (op.device_id != vault.device_id || theirs.contains(op.seq)) continue;
    if (!sync::verify_operation(op, key)) continue;
    theirs.emplace(op.seq, &op);
  }
  // Only copies signed under this device's key show that others hold more of its log.
  const bool above = !theirs.empty() && theirs.rbegin()->first > own_max;
  // The first own seq above `confirmed` not shown equal; a difference is a fork in any case.
  std::uint64_t from = confirmed + 1;
  bool forked = false;
  if (from <= own_max && theirs.contains(from)) {
    KW_TRY_ASSIGN(OwnLogWalk logged, OwnLogWalk::open(vault, from, own_max));
    for (; from <= own_max; ++from) {
      const auto found = theirs.find(from);
      if (found == theirs.end()) break;
      KW_TRY_ASSIGN(const std::optional<records::Operation> mine, logged.at(from));
      if (!mine || !same_own_op(*mine, *found->second)) {
        forked = mine.has_value();
        break;
      }
    }
    KW_TRY(logged.close());
  }
  // A copy that differs is a fork wherever it lies: further up, whatever lies unseen between
  // (a peer sends back only its copies of the seqs it refused), and at or below `confirmed`
  // too (what confirmed a seq, the relay's copy of this device's own push say, did not show
  // every device's copy), unless it is a fork settled before (unsettled_fork). Everything
  // from the first seq not shown equal, or from such a fork below it, is set aside then.
  for (auto it = theirs.begin(); !forked && it != theirs.end() && it->first <= own_max; ++it) {
    if (it->first > confirmed && it->first < from) continue;  // shown equal just now
    KW_TRY_ASSIGN(const std::optional<records::Operation> mine, logged_own(vault, it->first));
    if (!mine || same_own_op(*mine, *it->second)) continue;
    forked = true;
    if (it->first <= confirmed) {
      KW_TRY_ASSIGN(forked, unsettled_fork(vault, *mine, *it->second));
    }
    if (forked) from = std::min(from, it->first);
  }
  // A second copy in use (copy_in_use_shown), told by an operation of the log below what this
  // batch sets aside.
  const std::uint64_t set_aside_now = (above || forked) && from <= own_max ? from : own_max + 1;
  KW_TRY_ASSIGN(const std::optional<std::string> copy_in_use, own_meta_text(vault, kMetaOwnCopyInUse));
  if (!copy_in_use) {
    KW_TRY_ASSIGN(const std::optional<std::uint64_t> other_writer,
                  copy_in_use_shown(vault, theirs, confirmed, set_aside_now));
    if (other_writer) KW_TRY(note_copy_in_use(vault, *other_writer));
  }
  // Another version unshown (own_ops.h): a fork shown at or above its seq ends it; a copy above
  // the log that this program did not write, over an own operation it wrote since the open,
  // starts it.
  KW_TRY_ASSIGN(const std::optional<std::uint64_t> unshown, own_unshown_from(vault));
  if (forked && unshown) {
    bool shown = false;
    for (auto it = theirs.lower_bound(*unshown); !shown && it != theirs.end() && it->first <= own_max; ++it) {
      KW_TRY_ASSIGN(const std::optional<records::Operation> mine, logged_own(vault, it->first));
      shown = mine && !same_own_op(*mine, *it->second);
    }
    if (shown) {
      KW_TRY_ASSIGN(store::Statement unmark, vault.db.prepare("DELETE FROM vault_meta WHERE key = ?1"));
      KW_TRY(unmark.bind_text(1, kMetaOwnUnshownFrom));
      KW_TRY(unmark.run());
    }
  } else if (!forked && above) {
    const records::Operation& top = *theirs.rbegin()->second;
    if (!vault::written_since_open(vault, top.hlc, top.encrypted_delta)) {
      // From the first seq this program wrote, confirmed or not: what confirmed it (the relay's
      // copy of this device's own push, say) did not show every device's copy.
      const std::uint64_t walk_from =
          std::min(confirmed + 1, vault.lowest_seq_written_since_open.value_or(confirmed + 1));
      KW_TRY_ASSIGN(OwnLogWalk logged, OwnLogWalk::open(vault, walk_from, own_max));
      std::optional<std::uint64_t> first_written;
      for (std::uint64_t seq = walk_from; seq <= own_max && !first_written; ++seq) {
        KW_TRY_ASSIGN(const std::optional<records::Operation> mine, logged.at(seq));
        if (mine && vault::written_since_open(vault, mine->hlc, mine->encrypted_delta)) first_written = seq;
      }
      KW_TRY(logged.close());
      if (first_written && (!unshown || *first_written < *unshown))
        KW_TRY(vault::store_meta_text(vault.db, kMetaOwnUnshownFrom, std::to_string(*first_written)));
    }
  }
  // Only a copy seen equal confirms: a counter says how many, not which. A fork found at or
  // below what was confirmed takes that back.
  if (from - 1 > confirmed || (forked && from - 1 < confirmed))
    KW_TRY(vault::store_meta_text(vault.db, kMetaOwnSeqConfirmed, std::to_string(from - 1)));
  if (!above && !forked) return OwnOpsPlan{own_max};
  if (from <= own_max) {
    // What others hold, as this batch shows it: its signed copies, not the own log's seqs set
    // aside now (settle waits until the log reaches it, and issues again above).
    const std::uint64_t others_hold = std::max(from - 1, theirs.empty() ? 0 : theirs.rbegin()->first);
    KW_TRY(set_aside_from(vault, from, others_hold));
    return OwnOpsPlan{from - 1};
  }
  return OwnOpsPlan{own_max};
}

Status note_copy_in_use(Vault& vault, std::uint64_t seq) {
  KW_TRY_ASSIGN(const std::optional<std::string> known, own_meta_text(vault, kMetaOwnCopyInUse));
  if (known) return {};
  // Reported once and held for good; the batch goes on, so that nothing either copy wrote is
  // lost (settle_own_ops issues what this folder sets aside again all the same).
  const std::string text = copy_in_use_text(seq);
  KW_TRY(vault::store_meta_text(vault.db, kMetaOwnCopyInUse, text));
  // A hold that set-aside operations wait under stays as it is; settle_own_ops keeps the
  // writes held once they are issued again.
  if (!vault.own_write_hold) {
    KW_TRY_ASSIGN(const std::uint64_t own_max, vault::highest_logged_seq(vault.db, vault.device_id));
    KW_TRY(vault::hold_own_writes(vault, own_max + 1, seq));
  }
  vault::diagnostics_of(vault.services) << "[Kitewharf] " << text << '\n';
  return {};
}

// Writes of this folder's set aside at the seqs just above the log's end, where the log holds
// no other version, go back to their own seqs unchanged (same tracking id), in order. One may
// have gone out before the fork was found, and a device that took it there refuses any other
// operation at that seq as a fork for good, so that what is issued again must come above them.
// A row taken back from others, one that issues again what the log holds below it, or a seq two
// rows share is left to be issued again, and so is everything above it. Gives the log's end.
Result<std::uint64_t> put_back_above_log(Vault& vault, const std::vector<SetAside>& held,
                                         std::uint64_t own_max, const ApplyOwnOps& apply) {
  std::map<std::uint64_t, std::vector<const SetAside*>> by_seq;
  for (const SetAside& row : held) by_seq[row.op.seq].push_back(&row);
  std::uint64_t end = own_max;
  for (auto at = by_seq.find(end + 1); at != by_seq.end() && at->second.size() == 1;
       at = by_seq.find(end + 1)) {
    const SetAside& row = *at->second.front();
    if (row.taken_back) break;
    KW_TRY_ASSIGN(const bool issues_again, issues_logged_again(vault, row.op, row.op.seq));
    if (issues_again) break;
    KW_TRY_ASSIGN(const sync::ApplyOutcome outcome,
                  apply(std::span<const records::Operation>(&row.op, 1), end));
    KW_TRY_ASSIGN(const std::optional<records::Operation> now, logged_own(vault, row.op.seq));
    if (!outcome.rejected.empty() || !now || !same_own_op(*now, row.op)) break;
    ++end;
  }
  return end;
}

Status settle_own_ops(Vault& vault, const ApplyOwnOps& apply) {
  // Revoked by this very batch: what it set aside stays aside, as every device would refuse it.
  KW_TRY_ASSIGN(const bool revoked, own_device_revoked(vault));
  if (revoked) return {};
  KW_TRY_ASSIGN(std::vector<SetAside> held, load_set_aside(vault));
  KW_TRY_ASSIGN(std::uint64_t own_max, vault::highest_logged_seq(vault.db, vault.device_id));
  // Worked out afresh from what the log and the signed copies waiting for it show, never read
  // back from the hold: a hold that nothing signed shows any more is lifted.
  KW_TRY_ASSIGN(const std::uint64_t others_hold, others_shown_to_hold(vault, own_max));
  KW_TRY_ASSIGN(const std::optional<std::string> copy_in_use, own_meta_text(vault, kMetaOwnCopyInUse));
  if (held.empty()) {
    if (vault.own_write_hold && !copy_in_use && own_max >= others_hold) {
      KW_TRY(vault::release_own_writes(vault));
      KW_TRY(vault::announce_owed_rekey(vault));
    }
    return {};
  }
  // Everything the own log holds from the first set-aside seq on was taken back from others,
  // so they hold it as it is here.
  std::uint64_t first_set_aside = held.front().op.seq;
  for (const SetAside& row : held) first_set_aside = std::min(first_set_aside, row.op.seq);
  KW_TRY_ASSIGN(const std::uint64_t confirmed, confirmed_own_seq(vault));
  if (own_max >= first_set_aside && own_max > confirmed)
    KW_TRY(vault::store_meta_text(vault.db, kMetaOwnSeqConfirmed, std::to_string(own_max)));
  if (own_max < others_hold) {
    // Still short of what others are shown to hold: the next batch brings what lies between.
    return vault::hold_own_writes(vault, others_hold + 1, first_set_aside);
  }
  KW_TRY_ASSIGN(own_max, put_back_above_log(vault, held, own_max, apply));

  // What the log holds now at the set-aside seqs, and which set-aside ones are not in it.
  // Where another version was taken back at a set-aside seq, that version is issued again
  // too, with its own stamp: the set-aside one may have gone out before this device found
  // the fork (the relay keeps the first copy of each seq, and a peer that took it passes it
  // on), and every device that holds it at that seq refuses the taken-back one as a fork
  // for good. Issued again above, the taken-back version reaches those devices as well and
  // changes nothing where it is held already (same payload, same stamps), so that every
  // device ends with the effects of both versions and the same last-writer-wins result.
  std::vector<records::Operation> again;
  std::vector<records::Operation> lost_again;
  std::optional<std::uint64_t> fork_seq;
  // Either is left out where its effect is logged at another seq already (an operation
  // issued again before; not the first of one that was, which a device keeping the other
  // version of that forked seq lacks): it is not lost. Set-aside rows come in
  // several steps when batches show different versions of a seq: a version taken back and then
  // set aside again is another one of that seq, issued again with its own stamps.
  // A version of a set-aside seq other than the one this folder wrote there is issued again
  // unless its effect is logged elsewhere already.
  const auto other_version = [&](records::Operation& op) -> Status {
    const bool listed = std::any_of(lost_again.begin(), lost_again.end(),
                                    [&](const records::Operation& other) { return same_own_op(other, op); });
    KW_TRY_ASSIGN(const bool elsewhere, effect_logged_elsewhere(vault, op, false));
    if (!listed && !elsewhere) lost_again.push_back(std::move(op));
    return {};
  };
  std::vector<records::Operation> taken_versions;  // the past's versions now at set-aside seqs
  for (SetAside& row : held) {
    records::Operation& mine = row.op;
    KW_TRY_ASSIGN(std::optional<records::Operation> now, logged_own(vault, mine.seq));
    if (now && same_own_op(*now, mine)) continue;
    if (now) {
      if (!fork_seq) fork_seq = mine.seq;
      taken_versions.push_back(*now);
      KW_TRY(other_version(*now));
    }
    // A write of this folder's that issues again an operation the log holds below it was
    // itself issued again for a fork at that seq: like a version taken back, it keeps its
    // stamps, and the first of it holds its effect only for the devices that took that one.
    KW_TRY_ASSIGN(const bool issues_again, issues_logged_again(vault, mine, mine.seq));
    if (row.taken_back || issues_again) {
      KW_TRY(other_version(mine));
      continue;
    }
    KW_TRY_ASSIGN(const bool mine_elsewhere, effect_logged_elsewhere(vault, mine));
    if (mine_elsewhere) continue;
    again.push_back(std::move(mine));
  }

  // A version of the folder's past taken back, stamped ahead of changes this program wrote
  // since it opened the folder on the same part of the entry (by a clock that ran ahead before
  // the folder was put back), passes them where the log keeps them unchanged (taken back from
  // others as they were): those are issued again too, above it (stamp_issued_again), so that the
  // person's later edit stays the newer.
  taken_versions.insert(taken_versions.end(), lost_again.begin(), lost_again.end());
  bool passed_any = false;
  for (const records::Operation& past : taken_versions) {
    if (vault::written_since_open(vault, past.hlc, past.encrypted_delta)) continue;
    KW_TRY_ASSIGN(std::vector<records::Operation> passed, changes_passed_by(vault, past));
    for (records::Operation& change : passed) {
      const bool listed = std::any_of(again.begin(), again.end(), [&](const records::Operation& other) {
        return other.encrypted_delta == change.encrypted_delta;
      });
      if (listed) continue;
      again.push_back(std::move(change));
      passed_any = true;
    }
  }
  // The changes of this run go again in the order they were made.
  if (passed_any)
    std::stable_sort(again.begin(), again.end(),
                     [](const records::Operation& a, const records::Operation& b) { return a.hlc < b.hlc; });

  std::vector<records::Operation> issued;
  issued.reserve(lost_again.size() + again.size());
  std::uint64_t seq = own_max;
  std::stable_sort(lost_again.begin(), lost_again.end(),
                   [](const records::Operation& a, const records::Operation& b) { return a.seq < b.seq; });
  for (const records::Operation& taken : lost_again) {
    KW_TRY_ASSIGN(records::Operation op,
                  sync::sign_operation(vault.device_id, ++seq, taken.hlc, taken.op_type, taken.entry_id,
                                       taken.field_key, taken.encrypted_delta, vault.signing_key,
                                       *vault.services.random));
    issued.push_back(std::move(op));
  }
  // A write set aside keeps its own stamp at its new seq where it can: last-writer-wins weighs
  // it as the edit it was, so that a newer edit made elsewhere meanwhile stays the newest
  // everywhere (stamp_issued_again). The stamps stay the clock's floor. A change of this run
  // raised above the folder's past may pass later changes of this run on the same part of the
  // entry that the log holds; those are issued again above it next, so that the person's
  // later edit stays the newer.
  std::deque<records::Operation> pending(std::make_move_iterator(again.begin()),
                                         std::make_move_iterator(again.end()));
  std::set<std::vector<std::uint8_t>> passed_again;
  for (const records::Operation& op : pending) passed_again.insert(op.encrypted_delta);
  while (!pending.empty()) {
    const records::Operation old = std::move(pending.front());
    pending.pop_front();
    KW_TRY_ASSIGN(const crdt::Hlc stamp, stamp_issued_again(vault, old, issued));
    if (stamp > vault.clock) vault.clock = stamp;
    const bool restamped = stamp.wall_time != old.hlc.wall_time || stamp.logical != old.hlc.logical;
    if (restamped) {
      // A change of this run raised above the folder's past passes the later changes of this
      // run; a change of an earlier run, whose own stamp another own operation carries, passes
      // whatever the log holds on that part of the entry up to its next free stamp. Those are
      // issued again above it, so that the later stays the newer.
      const bool this_run = vault::written_since_open(vault, old.hlc, old.encrypted_delta);
      if (this_run)
        vault::note_written_since_open(vault, seq + 1, stamp, old.encrypted_delta);  // the seq it takes below
      KW_TRY_ASSIGN(std::vector<records::Operation> passed,
                    later_changes_passed(vault, old, stamp, this_run));
      for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
        if (passed_again.insert(it->encrypted_delta).second) pending.push_front(std::move(*it));
      }
    }
    KW_TRY_ASSIGN(
        records::Operation op,
        sync::sign_operation(vault.device_id, ++seq, stamp, old.op_type, old.entry_id, old.field_key,
                             old.encrypted_delta, vault.signing_key, *vault.services.random));
    issued.push_back(std::move(op));
  }
  if (!issued.empty()) {
    KW_TRY_ASSIGN(const sync::ApplyOutcome outcome, apply(issued, own_max));
    if (!outcome.rejected.empty()) {
      return fail(VaultError::serialization("own operation issued again was refused: " +
                                            outcome.rejected.front().reason));
    }
  }
  KW_TRY(drop_set_aside(vault));
  KW_TRY_ASSIGN(own_max, vault::highest_logged_seq(vault.db, vault.device_id));
  vault.last_seq = std::max(vault.last_seq, own_max);
  if (!issued.empty()) {
    vault::diagnostics_of(vault.services)
        << "[Kitewharf] " << issued.size() << " own operation(s) issued again above seq "
        << (issued.front().seq - 1) << ", which other devices hold\n";
  }

  // A copy in use was found by a batch (prepare_own_ops): what was set aside is issued again all
  // the same, and the writes stay held.
  if (copy_in_use) return vault::hold_own_writes(vault, own_max + 1, fork_seq.value_or(own_max + 1));
  KW_TRY(vault::release_own_writes(vault));
  return vault::announce_owed_rekey(vault);
}

Result<std::uint64_t> own_seq_confirmed(Vault& vault) { return confirmed_own_seq(vault); }

Result<std::uint64_t> own_seq_relay_seen(Vault& vault) { return own_meta_seq(vault, kMetaOwnSeqRelaySeen); }

Result<std::optional<std::uint64_t>> own_unshown_from(Vault& vault) {
  KW_TRY_ASSIGN(const std::uint64_t seq, own_meta_seq(vault, kMetaOwnUnshownFrom));
  return seq == 0 ? std::optional<std::uint64_t>{} : std::optional<std::uint64_t>(seq);
}

Status record_relay_own_seen(Vault& vault, std::uint64_t asked, std::span<const records::Operation> served) {
  KW_TRY_ASSIGN(const std::uint64_t seen, own_seq_relay_seen(vault));
  std::map<std::uint64_t, const records::Operation*> copies;
  for (const records::Operation& op : served) {
    if (op.device_id == vault.device_id && op.seq > asked) copies.try_emplace(op.seq, &op);
  }
  const crypto::Ed25519PublicKey& key = vault.signing_key.public_key();
  std::uint64_t next = asked + 1;
  if (!copies.empty() && copies.begin()->first == next) {
    KW_TRY_ASSIGN(OwnLogWalk logged, OwnLogWalk::open(vault, next, copies.rbegin()->first));
    for (const auto& [seq, copy] : copies) {
      if (seq != next) break;
      KW_TRY_ASSIGN(const std::optional<records::Operation> mine, logged.at(seq));
      if (!mine) break;
      if (!same_own_op(*mine, *copy)) {
        if (!sync::verify_operation(*copy, key)) break;
        KW_TRY_ASSIGN(const bool open, unsettled_fork(vault, *mine, *copy));
        if (open) break;
      }
      ++next;
    }
    KW_TRY(logged.close());
  }
  if (next - 1 <= seen) return {};
  return vault::store_meta_text(vault.db, kMetaOwnSeqRelaySeen, std::to_string(next - 1));
}

namespace {

Status broken(int number, const std::string& what) {
  return fail(
      VaultError::serialization("own operations invariant O" + std::to_string(number) + " broken: " + what));
}

}  // namespace

Status check_own_ops_invariants(Vault& vault) {
  const crypto::Ed25519PublicKey& key = vault.signing_key.public_key();
  // O1, O2: the own log, in seq order.
  KW_TRY_ASSIGN(const std::vector<records::Operation> log, ops_of_device(vault, vault.device_id));
  std::uint64_t logged = 0;
  for (const records::Operation& op : log) {
    const std::string at = "seq " + std::to_string(op.seq);
    if (op.seq != logged + 1)
      return broken(1, "the own log jumps from seq " + std::to_string(logged) + " to " + at);
    if (op.hlc.device_id != vault.device_id || !sync::verify_operation(op, key))
      return broken(1, at + " is not signed under this device's key with its own stamp");
    if (op.hlc > vault.clock) return broken(2, at + " is stamped above the device's clock");
    logged = op.seq;
  }
  if (vault.last_seq < logged) return broken(1, "the last own seq used is below the log's end");
  KW_TRY_ASSIGN(const std::uint64_t confirmed, confirmed_own_seq(vault));
  if (confirmed > logged)
    return broken(3, "seq " + std::to_string(confirmed) + " is confirmed beyond the log's end " +
                         std::to_string(logged));

  // O6: the hold in memory is the stored one.
  KW_TRY_ASSIGN(const std::optional<std::string> stored_hold, own_meta_text(vault, vault::kMetaOwnWriteHold));
  if (stored_hold.has_value() != vault.own_write_hold.has_value())
    return broken(6, "the write hold in memory and the stored one differ");

  // O4: set-aside rows and the hold that waits for them.
  KW_TRY_ASSIGN(const std::vector<SetAside> held, load_set_aside(vault));
  if (!held.empty()) {
    std::uint64_t first = held.front().op.seq;
    for (const SetAside& row : held) {
      if (row.op.device_id != vault.device_id || !sync::verify_operation(row.op, key))
        return broken(4, "a set-aside row at seq " + std::to_string(row.op.seq) +
                             " is not this device's signed operation");
      first = std::min(first, row.op.seq);
    }
    if (!vault.own_write_hold) return broken(4, "own operations are set aside while writes go on");
    KW_TRY_ASSIGN(const std::uint64_t others_hold, others_shown_to_hold(vault, logged));
    KW_TRY_ASSIGN(const bool revoked, own_device_revoked(vault));  // it settles nothing any more
    const VaultError& hold = *vault.own_write_hold;
    if (!revoked && (hold.kind() != VaultError::Kind::RollbackDetected || hold.second() != first ||
                     hold.first() <= others_hold))
      return broken(4, "the hold " + format_vault_error(hold) + " does not wait for seq " +
                           std::to_string(others_hold) + " from the first set-aside seq " +
                           std::to_string(first));
  }

  // O5: a copy in use holds the writes for good.
  KW_TRY_ASSIGN(const std::optional<std::string> copy_in_use, own_meta_text(vault, kMetaOwnCopyInUse));
  if (copy_in_use && !vault.own_write_hold) return broken(5, "a copy in use was found and writes go on");

  return {};
}

Result<std::optional<std::string>> own_copy_notice(Vault& vault) {
  return own_meta_text(vault, kMetaOwnCopyInUse);
}

}  // namespace kitewharf::vault_sync
