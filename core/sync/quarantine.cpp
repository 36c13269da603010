/*
 * Stores operations that cannot take effect yet in `isolated_ops` and finds, releases or drops
 * them later. One table serves two kinds of row, told apart by the reason text: rows whose reason
 * starts with "awaiting entry " are held and belong to HeldEntryOps, while the trim, look-up and
 * drop functions exclude that prefix in their SQL. Both kinds are written by one helper and read
 * back through one decoder. The trim works in memory on ids, seqs and sizes, and deletes by
 * tracking id once it has chosen the rows.
 */
#include "core/sync/quarantine.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/crdt/hlc.h"
#include "core/store/typed_column.h"

namespace kitewharf::sync {
namespace {

// With tracking_id as primary key, OR IGNORE also protects a held row: quarantining the same
// operation later cannot turn it back into a waiting one.
constexpr std::string_view kIsolateSql =
    "INSERT OR IGNORE INTO isolated_ops (tracking_id, device_id, seq, reason, isolated_at, op_blob) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// OR REPLACE lets holding win over a quarantine row of the same tracking id, whose reason is
// overwritten. The parameters keep the order of the statement above, as write_row binds both.
constexpr std::string_view kHoldSql =
    "INSERT OR REPLACE INTO isolated_ops (tracking_id, device_id, seq, reason, isolated_at, op_blob) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

Status write_row(store::StatementCache& sql, std::string_view statement, const records::Operation& op,
                 std::string_view reason, const Clock& clock) {
  const std::vector<std::uint8_t> blob = records::encode_operation(op);
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(statement));
  KW_TRY(stmt->bind_text(1, op.tracking_id.to_string()));
  KW_TRY(stmt->bind_text(2, op.device_id.to_string()));
  KW_TRY(stmt->bind_int64(3, static_cast<std::int64_t>(op.seq)));
  KW_TRY(stmt->bind_text(4, reason));
  KW_TRY(stmt->bind_int64(5, static_cast<std::int64_t>(crdt::hlc_current_ms(clock))));
  KW_TRY(stmt->bind_blob(6, blob));
  return stmt->run();
}

Result<records::Operation> decode_isolated(std::span<const std::uint8_t> blob) {
  auto op = records::decode_operation(blob);
  if (!op) return fail(VaultError::serialization("isolated op decode: " + op.error().to_string()));
  return std::move(*op);
}

}  // namespace

// The text returned is the same whether a row was inserted or an earlier one kept.
Result<std::string> isolate_op(store::StatementCache& sql, const records::Operation& op, std::string reason,
                               const Clock& clock) {
  KW_TRY(write_row(sql, kIsolateSql, op, reason, clock));
  return "isolated: " + reason;
}

namespace {

// One quarantined row as the trim sees it.
struct WaitingRow {
  std::string tracking;
  std::uint64_t seq = 0;
  std::size_t bytes = 0;
};
// The rows of one device, by seq ascending, and their bytes.
struct WaitingHolder {
  // cut_to_bound takes the highest seq from the back, so the rows must be appended in ascending
  // order.
  std::vector<WaitingRow> rows;
  // Has to equal the sum of the rows' bytes at all times, as it decides who is cut next.
  std::size_t bytes = 0;
};
using WaitingHolders = std::map<std::string, WaitingHolder>;  // by device id text

// Cuts `holders` to `max_rows` and `max_bytes`: the device holding the most bytes gives up its
// highest seq, until everything fits. The tracking ids cut are added to `dropped`; gives how
// many.
std::uint64_t cut_to_bound(WaitingHolders& holders, std::size_t max_rows, std::size_t max_bytes,
                           std::vector<std::string>& dropped) {
  std::size_t rows = 0;
  std::size_t bytes = 0;
  // One entry per device that still has rows, ordered by bytes, so the largest holder is the last
  // element without a new scan. Equal sizes are settled by the device id text, the greater one
  // being cut first.
  std::set<std::pair<std::size_t, std::string>> by_share;
  for (const auto& [device, holder] : holders) {
    rows += holder.rows.size();
    bytes += holder.bytes;
    if (!holder.rows.empty()) by_share.emplace(holder.bytes, device);
  }
  std::uint64_t cut = 0;
  // Example with max_bytes 100: A holds three rows of 40 and B one of 50, 170 in total. A loses a
  // row (80 left, total 130), is still the largest and loses another (40 left, total 90), and the
  // loop ends with B untouched.
  while ((rows > max_rows || bytes > max_bytes) && !by_share.empty()) {
    const auto largest = std::prev(by_share.end());
    const std::string device = largest->second;
    // The entry's key contains the byte count, so it is taken out before the count changes and put
    // back below with the new one. `device` is a copy because the erase destroys the entry.
    by_share.erase(largest);
    WaitingHolder& holder = holders[device];
    WaitingRow& last = holder.rows.back();
    dropped.push_back(std::move(last.tracking));
    holder.bytes -= last.bytes;
    bytes -= last.bytes;
    --rows;
    ++cut;
    // `last` refers to this row, so its id and size are used before the pop.
    holder.rows.pop_back();
    if (!holder.rows.empty()) by_share.emplace(holder.bytes, device);
  }
  return cut;
}

// The reason condition repeats the one of the trim's SELECT, so that a held row is not deleted by
// its id. An empty list does nothing.
Status drop_rows(store::StatementCache& sql, const std::vector<std::string>& trackings) {
  for (const std::string& tracking : trackings) {
    KW_TRY_ASSIGN(
        store::Statement * remove,
        sql.get("DELETE FROM isolated_ops WHERE tracking_id = ?1 AND reason NOT LIKE 'awaiting entry %'"));
    KW_TRY(remove->bind_text(1, tracking));
    KW_TRY(remove->run());
  }
  return {};
}

}  // namespace

// Reads the waiting rows once, sorts out the stale ones, cuts the unknown devices to their own
// bound, then cuts everything to the total bound. The order matters: rows removed by an earlier
// step no longer weigh on the next.
Result<TrimmedRows> trim_waiting_ops(store::StatementCache& sql, const crdt::VersionVector& counters) {
  WaitingHolders unknown;
  WaitingHolders all;
  std::set<std::string> unknown_ids;
  std::vector<std::string> stale;
  {
    // ORDER BY seq within a device gives the ascending order that the cut relies on. LENGTH
    // supplies the size without handing over the blob, and the last column is 1 for a row of an
    // unknown device.
    KW_TRY_ASSIGN(
        store::Statement * stmt,
        sql.get("SELECT tracking_id, device_id, seq, LENGTH(op_blob), reason LIKE 'unknown device %' "
                "FROM isolated_ops WHERE reason NOT LIKE 'awaiting entry %' ORDER BY device_id, seq"));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt->step());
      if (!row) break;
      KW_TRY_ASSIGN(std::string tracking, store::read_text_column(*stmt, 0, "isolated_ops.tracking_id"));
      KW_TRY_ASSIGN(const std::string device, store::read_text_column(*stmt, 1, "isolated_ops.device_id"));
      KW_TRY_ASSIGN(const std::int64_t seq_value, store::read_int_column(*stmt, 2, "isolated_ops.seq"));
      KW_TRY_ASSIGN(const std::int64_t length, store::read_int_column(*stmt, 3, "isolated_ops.op_blob"));
      const bool of_unknown = stmt->column_int64(4) != 0;
      // A stored value of zero or less counts as 0, which is never above a counter, so such a row
      // is stale if its device id parses.
      const std::uint64_t seq = seq_value > 0 ? static_cast<std::uint64_t>(seq_value) : 0;
      const std::optional<Uuid> id = Uuid::parse(device);
      // With a counter of 5, rows at 4 and 5 are stale and 6 keeps waiting. A device id that does
      // not parse has no counter to compare with; its row stays and counts towards the bounds.
      if (id && seq <= crdt::version_vector_counter(counters, *id)) {
        stale.push_back(std::move(tracking));
        continue;
      }
      const WaitingRow waiting{std::move(tracking), seq, length > 0 ? static_cast<std::size_t>(length) : 0};
      // A row of an unknown device goes into both maps, since it uses up its own bound and the
      // total one.
      if (of_unknown) {
        unknown_ids.insert(waiting.tracking);
        WaitingHolder& holder = unknown[device];
        holder.rows.push_back(waiting);
        holder.bytes += waiting.bytes;
      }
      WaitingHolder& holder = all[device];
      holder.rows.push_back(waiting);
      holder.bytes += waiting.bytes;
    }
  }
  TrimmedRows trimmed;
  trimmed.stale = stale.size();
  KW_TRY(drop_rows(sql, stale));
  // Unknown devices first, within their own bound; what they give up leaves the total too.
  std::vector<std::string> dropped;
  // This cuts the `unknown` map alone; `all` still contains the same rows until the block below
  // removes them.
  trimmed.unknown = cut_to_bound(unknown, kMaxUnknownDeviceOps, kMaxUnknownDeviceBytes, dropped);
  if (!dropped.empty()) {
    const std::set<std::string> gone(dropped.begin(), dropped.end());
    for (auto& entry : all) {
      WaitingHolder& holder = entry.second;
      // Left in, these rows would count towards the total again and could push out rows that fit.
      // erase_if keeps the order of the rest and calls the predicate once per row, so the bytes
      // are subtracted exactly once.
      std::erase_if(holder.rows, [&](const WaitingRow& row) {
        if (!gone.contains(row.tracking)) return false;
        holder.bytes -= row.bytes;
        return true;
      });
    }
  }
  // Ids before this index are already counted in trimmed.unknown; the loop below starts here so as
  // not to count them twice.
  const std::size_t unknown_cut = dropped.size();
  // The number returned is not used, because these cuts can hit both kinds of device and are told
  // apart below.
  cut_to_bound(all, kMaxWaitingOps, kMaxWaitingBytes, dropped);
  // A row of an unknown device cut by the total bound counts with the unknown ones.
  for (std::size_t i = unknown_cut; i < dropped.size(); ++i) {
    // The conditional yields one of the two counters itself, not a copy, so the increment lands in
    // `trimmed`.
    ++(unknown_ids.contains(dropped[i]) ? trimmed.unknown : trimmed.known);
  }
  KW_TRY(drop_rows(sql, dropped));
  return trimmed;
}

// Several rows can share a device and seq under different tracking ids, hence a list, empty when
// nothing waits there. One row that fails to decode fails the whole call.
Result<std::vector<IsolatedOp>> isolated_at(store::StatementCache& sql, const Uuid& device_id,
                                            std::uint64_t seq) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT tracking_id, op_blob FROM isolated_ops WHERE device_id = ?1 AND seq = ?2 "
                        "AND reason NOT LIKE 'awaiting entry %' ORDER BY tracking_id"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(seq)));
  std::vector<IsolatedOp> found;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::string tracking, store::read_text_column(*stmt, 0, "isolated_ops.tracking_id"));
    KW_TRY_ASSIGN(const std::vector<std::uint8_t> blob,
                  store::read_blob_column(*stmt, 1, "isolated_ops.op_blob"));
    KW_TRY_ASSIGN(records::Operation op, decode_isolated(blob));
    // The row's key is what identifies it (a copy of the operation may carry another id).
    const std::optional<Uuid> key = Uuid::parse(tracking);
    if (!key) return fail(VaultError::serialization("isolated op decode: bad tracking id " + tracking));
    found.push_back(IsolatedOp{*key, std::move(op)});
  }
  return found;
}

Status drop_isolated_at(store::StatementCache& sql, const Uuid& device_id, std::uint64_t seq) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("DELETE FROM isolated_ops WHERE device_id = ?1 AND seq = ?2 AND reason NOT "
                        "LIKE 'awaiting entry %'"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(seq)));
  return stmt->run();
}

// At most one row goes, as the id is the primary key; finding none is no error.
Status drop_isolated(store::StatementCache& sql, const Uuid& tracking_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("DELETE FROM isolated_ops WHERE tracking_id = ?1 AND reason NOT "
                        "LIKE 'awaiting entry %'"));
  KW_TRY(stmt->bind_text(1, tracking_id.to_string()));
  return stmt->run();
}

// The bound is exclusive: with seq 5 the row at 5 stays and the one at 6 goes.
Status drop_isolated_above(store::StatementCache& sql, const Uuid& device_id, std::uint64_t seq) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("DELETE FROM isolated_ops WHERE device_id = ?1 AND seq > ?2 AND reason NOT "
                        "LIKE 'awaiting entry %'"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(seq)));
  return stmt->run();
}

Result<HeldEntryOps> HeldEntryOps::load(store::StatementCache& sql) {
  // '!' is the character right after the space, so the range covers exactly the texts that begin
  // with "awaiting entry ". Unlike a LIKE, such a range can be answered from an index on reason.
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT EXISTS(SELECT 1 FROM isolated_ops WHERE reason >= 'awaiting entry ' AND "
                        "reason < 'awaiting entry!')"));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  HeldEntryOps held;
  held.any_ = row && stmt->column_int64(0) != 0;
  // The statement was stepped once and not to its end, so the reset closes the read.
  KW_TRY(stmt->reset());
  return held;
}

Status HeldEntryOps::hold(store::StatementCache& sql, const records::Operation& op, const Clock& clock) {
  // Set before the write: if that fails, the flag costs a needless look-up at worst, whereas a
  // false flag over a stored row would make `take` miss it.
  any_ = true;
  return write_row(sql, kHoldSql, op, std::string(kAwaitingEntryReason) + op.entry_id->to_string(), clock);
}

// The flag stays true after the rows are taken, because other entries may still have held
// operations. The operations come in no set order, as the query has no ORDER BY.
Result<std::vector<records::Operation>> HeldEntryOps::take(store::StatementCache& sql, const Uuid& entry_id) {
  std::vector<records::Operation> ops;
  if (!any_) return ops;
  const std::string reason = std::string(kAwaitingEntryReason) + entry_id.to_string();
  {
    KW_TRY_ASSIGN(store::Statement * select, sql.get("SELECT op_blob FROM isolated_ops WHERE reason = ?1"));
    KW_TRY(select->bind_text(1, reason));
    while (true) {
      KW_TRY_ASSIGN(const bool row, select->step());
      if (!row) break;
      KW_TRY_ASSIGN(const std::vector<std::uint8_t> blob,
                    store::read_blob_column(*select, 0, "isolated_ops.op_blob"));
      // A blob that does not decode returns here, before the DELETE, so the entry's rows are all
      // still there.
      KW_TRY_ASSIGN(records::Operation op, decode_isolated(blob));
      ops.push_back(std::move(op));
    }
    // Ends the read before the same rows are deleted.
    KW_TRY(select->reset());
  }
  if (ops.empty()) return ops;
  KW_TRY_ASSIGN(store::Statement * remove, sql.get("DELETE FROM isolated_ops WHERE reason = ?1"));
  KW_TRY(remove->bind_text(1, reason));
  KW_TRY(remove->run());
  return ops;
}

}  // namespace kitewharf::sync
