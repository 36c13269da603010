#include "core/sync/quarantine.h"

#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "core/crdt/hlc.h"
#include "core/store/typed_column.h"

namespace kitewharf::sync {
namespace {

constexpr std::string_view kIsolateSql =
    "INSERT OR IGNORE INTO isolated_ops (tracking_id, device_id, seq, reason, isolated_at, op_blob) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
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

Result<std::string> isolate_op(store::StatementCache& sql, const records::Operation& op, std::string reason,
                               const Clock& clock) {
  KW_TRY(write_row(sql, kIsolateSql, op, reason, clock));
  return "isolated: " + reason;
}

Result<std::uint64_t> trim_unknown_device_ops(store::StatementCache& sql) {
  struct Row {
    std::string tracking;
    std::uint64_t seq = 0;
    std::size_t bytes = 0;
  };
  struct Holder {
    std::vector<Row> rows;  // by seq, ascending
    std::size_t bytes = 0;
  };
  std::map<std::string, Holder> holders;
  std::size_t rows = 0;
  std::size_t bytes = 0;
  {
    KW_TRY_ASSIGN(store::Statement * stmt,
                  sql.get("SELECT tracking_id, device_id, seq, LENGTH(op_blob) FROM isolated_ops "
                          "WHERE reason LIKE 'unknown device %' ORDER BY device_id, seq"));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt->step());
      if (!row) break;
      KW_TRY_ASSIGN(std::string tracking, store::read_text_column(*stmt, 0, "isolated_ops.tracking_id"));
      KW_TRY_ASSIGN(const std::string device, store::read_text_column(*stmt, 1, "isolated_ops.device_id"));
      KW_TRY_ASSIGN(const std::int64_t seq, store::read_int_column(*stmt, 2, "isolated_ops.seq"));
      KW_TRY_ASSIGN(const std::int64_t length, store::read_int_column(*stmt, 3, "isolated_ops.op_blob"));
      const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
      Holder& holder = holders[device];
      holder.rows.push_back(Row{std::move(tracking), seq > 0 ? static_cast<std::uint64_t>(seq) : 0, size});
      holder.bytes += size;
      ++rows;
      bytes += size;
    }
  }
  if (rows <= kMaxUnknownDeviceOps && bytes <= kMaxUnknownDeviceBytes) return std::uint64_t{0};
  // The device holding the most bytes gives up its highest seq, until everything fits.
  std::set<std::pair<std::size_t, std::string>> by_share;
  for (const auto& [device, holder] : holders) by_share.emplace(holder.bytes, device);
  std::vector<std::string> dropped;
  while ((rows > kMaxUnknownDeviceOps || bytes > kMaxUnknownDeviceBytes) && !by_share.empty()) {
    const auto largest = std::prev(by_share.end());
    const std::string device = largest->second;
    by_share.erase(largest);
    Holder& holder = holders[device];
    Row& last = holder.rows.back();
    dropped.push_back(std::move(last.tracking));
    holder.bytes -= last.bytes;
    bytes -= last.bytes;
    --rows;
    holder.rows.pop_back();
    if (!holder.rows.empty()) by_share.emplace(holder.bytes, device);
  }
  for (const std::string& tracking : dropped) {
    KW_TRY_ASSIGN(
        store::Statement * remove,
        sql.get("DELETE FROM isolated_ops WHERE tracking_id = ?1 AND reason LIKE 'unknown device %'"));
    KW_TRY(remove->bind_text(1, tracking));
    KW_TRY(remove->run());
  }
  return static_cast<std::uint64_t>(dropped.size());
}

Result<std::vector<IsolatedOp>> isolated_successors(store::StatementCache& sql, const Uuid& device_id,
                                                    std::uint64_t up_to_seq) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT tracking_id, op_blob FROM isolated_ops WHERE device_id = ?1 AND seq <= ?2 "
                        "AND reason NOT LIKE 'awaiting entry %' ORDER BY seq"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(up_to_seq)));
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

Result<std::vector<Uuid>> devices_waiting_for_clock(store::StatementCache& sql) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT DISTINCT device_id FROM isolated_ops WHERE reason LIKE 'clock drift: %' "
                        "ORDER BY device_id"));
  std::vector<Uuid> devices;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) return devices;
    KW_TRY_ASSIGN(const std::string text, store::read_text_column(*stmt, 0, "isolated_ops.device_id"));
    const std::optional<Uuid> device = Uuid::parse(text);
    if (!device) return fail(VaultError::serialization("isolated op decode: bad device id " + text));
    devices.push_back(*device);
  }
}

Status drop_isolated(store::StatementCache& sql, const Uuid& tracking_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("DELETE FROM isolated_ops WHERE tracking_id = ?1 AND reason NOT "
                        "LIKE 'awaiting entry %'"));
  KW_TRY(stmt->bind_text(1, tracking_id.to_string()));
  return stmt->run();
}

Status drop_isolated_above(store::StatementCache& sql, const Uuid& device_id, std::uint64_t seq) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("DELETE FROM isolated_ops WHERE device_id = ?1 AND seq > ?2 AND reason NOT "
                        "LIKE 'awaiting entry %'"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(seq)));
  return stmt->run();
}

Result<HeldEntryOps> HeldEntryOps::load(store::StatementCache& sql) {
  HeldEntryOps held;
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT tracking_id, reason FROM isolated_ops WHERE reason LIKE 'awaiting entry %'"));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(std::string tracking, store::read_text_column(*stmt, 0, "isolated_ops.tracking_id"));
    KW_TRY_ASSIGN(const std::string reason, store::read_text_column(*stmt, 1, "isolated_ops.reason"));
    held.by_entry_[reason.substr(kAwaitingEntryReason.size())].push_back(std::move(tracking));
  }
  return held;
}

Status HeldEntryOps::hold(store::StatementCache& sql, const records::Operation& op, const Clock& clock) {
  const std::string entry = op.entry_id->to_string();
  KW_TRY(write_row(sql, kHoldSql, op, std::string(kAwaitingEntryReason) + entry, clock));
  by_entry_[entry].push_back(op.tracking_id.to_string());
  return {};
}

Result<std::vector<records::Operation>> HeldEntryOps::take(store::StatementCache& sql, const Uuid& entry_id) {
  std::vector<records::Operation> ops;
  const auto found = by_entry_.find(entry_id.to_string());
  if (found == by_entry_.end()) return ops;
  const std::vector<std::string> trackings = std::move(found->second);
  by_entry_.erase(found);
  for (const std::string& tracking : trackings) {
    KW_TRY_ASSIGN(store::Statement * select,
                  sql.get("SELECT op_blob FROM isolated_ops WHERE tracking_id = ?1 AND reason = ?2"));
    KW_TRY(select->bind_text(1, tracking));
    KW_TRY(select->bind_text(2, std::string(kAwaitingEntryReason) + entry_id.to_string()));
    KW_TRY_ASSIGN(const bool row, select->step());
    if (!row) continue;
    KW_TRY_ASSIGN(const std::vector<std::uint8_t> blob,
                  store::read_blob_column(*select, 0, "isolated_ops.op_blob"));
    KW_TRY_ASSIGN(records::Operation op, decode_isolated(blob));
    KW_TRY_ASSIGN(store::Statement * remove, sql.get("DELETE FROM isolated_ops WHERE tracking_id = ?1"));
    KW_TRY(remove->bind_text(1, tracking));
    KW_TRY(remove->run());
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace kitewharf::sync
