/*
 * Reads op_log one device at a time through a single query that takes a device id and an exclusive
 * lower bound on seq. ops_of_device runs it once, while ops_since runs it for each gap between the
 * local version vector and the peer's, reusing one statement and collecting into one vector. Each
 * row passes through read_op_log_row, which checks it column by column. The first failure ends the
 * call with its error, so a caller gets the full list or none of it.
 */
#include "core/vault/op_export.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/store/typed_column.h"
#include "core/vault/settings.h"

namespace kitewharf::vault {
namespace {

VaultError corrupt_row(std::string_view what, std::string_view detail) {
  return VaultError::database(SQLITE_CORRUPT, std::string(what) + ": " + std::string(detail));
}

Result<Uuid> read_uuid_column(const store::Statement& stmt, int column, std::string_view what) {
  KW_TRY_ASSIGN(const std::string text, store::read_text_column(stmt, column, what));
  const std::optional<Uuid> id = Uuid::parse(text);
  if (!id) return tl::unexpected(corrupt_row(what, "not a UUID: " + text));
  return *id;
}

// The select order must match the fixed indexes 0 to 9 in read_op_log_row; reordering
// kOpLogColumns alone would shift every read.
std::string select_device_rows() {
  return "SELECT " + std::string(kOpLogColumns) +
         " FROM op_log WHERE device_id = ?1 AND seq > ?2 ORDER BY seq ASC";
}

// Adds to whatever `out` already holds. On an error the rows read so far stay in it, so callers
// must discard it.
Status append_device_rows(store::Statement& stmt, const Uuid& device_id, std::uint64_t after_seq,
                          std::vector<records::Operation>& out) {
  // SQLite refuses new bindings on a statement that was stepped and not reset, which is its state
  // from the second device on.
  KW_TRY(stmt.reset());
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  // A counter beyond the signed range cannot be below any stored seq.
  const auto bound = after_seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(after_seq);
  // An after_seq of 2^63 is bound as 2^63 - 1, which no stored seq exceeds, so no rows match. A
  // plain cast would turn it negative and select the whole log.
  KW_TRY(stmt.bind_int64(2, bound));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return {};
    KW_TRY_ASSIGN(records::Operation op, read_op_log_row(stmt));
    out.push_back(std::move(op));
  }
}

}  // namespace

Result<records::Operation> read_op_log_row(const store::Statement& stmt) {
  records::Operation op;
  KW_TRY_ASSIGN(op.device_id, read_uuid_column(stmt, 0, "op_log.device_id"));
  KW_TRY_ASSIGN(op.seq, store::read_u64_column(stmt, 1, "op_log.seq"));
  KW_TRY_ASSIGN(op.tracking_id, read_uuid_column(stmt, 2, "op_log.tracking_id"));
  KW_TRY_ASSIGN(const std::uint64_t wall, store::read_u64_column(stmt, 3, "op_log.hlc_wall"));
  KW_TRY_ASSIGN(const std::uint64_t logical, store::read_u64_column(stmt, 4, "op_log.hlc_logical"));
  // Checked before the narrowing cast, which would turn 4294967296 into 0 and give the operation
  // an earlier stamp.
  if (logical > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(corrupt_row("op_log.hlc_logical", "above 32 bits: " + std::to_string(logical)));
  }
  op.hlc = crdt::Hlc{wall, static_cast<std::uint32_t>(logical), op.device_id};
  KW_TRY_ASSIGN(const std::int64_t type_code, store::read_int_column(stmt, 5, "op_log.op_type"));
  const std::optional<records::OpType> type = records::op_type_from_code(type_code);
  if (!type)
    return tl::unexpected(corrupt_row("op_log.op_type", "unknown type " + std::to_string(type_code)));
  op.op_type = *type;
  if (!stmt.column_is_null(6)) {
    KW_TRY_ASSIGN(op.entry_id, read_uuid_column(stmt, 6, "op_log.entry_id"));
  }
  if (!stmt.column_is_null(7)) {
    KW_TRY_ASSIGN(op.field_key, store::read_text_column(stmt, 7, "op_log.field_key"));
  }
  KW_TRY_ASSIGN(op.encrypted_delta, store::read_blob_column(stmt, 8, "op_log.encrypted_delta"));
  KW_TRY_ASSIGN(op.signature, store::read_blob_column(stmt, 9, "op_log.signature"));
  return op;
}

Result<std::vector<records::Operation>> ops_of_device(Vault& vault, const Uuid& device_id,
                                                      std::uint64_t after_seq) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare(select_device_rows()));
  std::vector<records::Operation> ops;
  KW_TRY(append_device_rows(stmt, device_id, after_seq, ops));
  return ops;
}

Result<std::vector<records::Operation>> ops_since(Vault& vault, const crdt::VersionVector& peer) {
  KW_TRY_ASSIGN(const crdt::VersionVector local, local_version_vector(vault));
  const auto gaps = crdt::version_vector_gaps(local, peer);
  std::vector<records::Operation> ops;
  if (gaps.empty()) return ops;
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare(select_device_rows()));
  // With local counters A:7, B:3 and peer counters A:5, B:3, only A is a gap, and its rows with
  // seq 6 and 7 are appended.
  for (const auto& [device, peer_counter] : gaps) {
    KW_TRY(append_device_rows(stmt, device, peer_counter, ops));
  }
  return ops;
}

}  // namespace kitewharf::vault
