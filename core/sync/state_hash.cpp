/*
 * Reduces the rows of four tables to one digest. The table list drives the queries, each row is
 * encoded as CBOR and hashed into a leaf, and the leaves of all tables gather in one list that is
 * then folded pairwise into a root. Table order, row order and column order all feed the result,
 * so two devices agree only if they share them. A failing statement or column ends the run with
 * its error before a root is computed.
 */
#include "core/sync/state_hash.h"

#include <string_view>
#include <vector>

#include "core/crypto/labels.h"
#include "core/records/cbor_writer.h"
#include "core/store/typed_column.h"

namespace kitewharf::sync {
namespace {

// How one column enters its row's CBOR array.
enum class Column : std::uint8_t {
  Text,           // text string of the stored bytes
  Blob,           // byte string of the stored bytes
  Flag,           // integer, written as a boolean (non-zero = true)
  Integer,        // integer
  NullOrInteger,  // null or integer
};

// `name` only goes to the column readers and is never encoded, so renaming it leaves the hash
// alone. Changing `kind` can alter the encoding.
struct ColumnSpec {
  std::string_view name;
  Column kind;
};

// `columns[i]` describes result column i of `select`, so the two lists must keep the same length
// and order.
struct TableSpec {
  std::string_view table;
  std::string_view select;
  std::vector<ColumnSpec> columns;
};

const std::vector<TableSpec>& tables() {
  static const std::vector<TableSpec> kTables = {
      {"entries",
       "SELECT id, encrypted_blob, deleted, deleted_at, created_at, hlc_wall, hlc_logical, hlc_device "
       "FROM entries ORDER BY id",
       {{"entries.id", Column::Text},
        {"entries.encrypted_blob", Column::Blob},
        {"entries.deleted", Column::Flag},
        {"entries.deleted_at", Column::NullOrInteger},
        {"entries.created_at", Column::Integer},
        {"entries.hlc_wall", Column::Integer},
        {"entries.hlc_logical", Column::Integer},
        {"entries.hlc_device", Column::Text}}},
      {"devices",
       "SELECT device_id, exchange_key, signing_key, revoked FROM devices ORDER BY device_id",
       {{"devices.device_id", Column::Text},
        {"devices.exchange_key", Column::Blob},
        {"devices.signing_key", Column::Blob},
        {"devices.revoked", Column::Flag}}},
      {"agents",
       "SELECT agent_id, agent_type, policy_id, created_by, status FROM agents ORDER BY agent_id",
       {{"agents.agent_id", Column::Text},
        {"agents.agent_type", Column::Text},
        {"agents.policy_id", Column::Text},
        {"agents.created_by", Column::Text},
        {"agents.status", Column::Text}}},
      {"policies",
       "SELECT policy_id, name, config_enc FROM policies ORDER BY policy_id",
       {{"policies.policy_id", Column::Text},
        {"policies.name", Column::Text},
        {"policies.config_enc", Column::Blob}}},
  };
  return kTables;
}

// Appends exactly one CBOR item on success, which keeps the count promised by the caller's array
// header true. A failed read returns before anything is written for that column.
Status write_column(records::CborWriter& writer, const store::Statement& stmt, int index,
                    const ColumnSpec& spec) {
  switch (spec.kind) {
    case Column::Text: {
      KW_TRY_ASSIGN(const std::string text, store::read_text_column(stmt, index, spec.name));
      writer.text(text);
      return {};
    }
    case Column::Blob: {
      KW_TRY_ASSIGN(const auto blob, store::read_blob_column(stmt, index, spec.name));
      writer.bytes(blob);
      return {};
    }
    case Column::Flag: {
      KW_TRY_ASSIGN(const std::int64_t value, store::read_int_column(stmt, index, spec.name));
      // Stored values 1 and 7 both encode as true, so they give the same leaf.
      writer.boolean(value != 0);
      return {};
    }
    case Column::Integer: {
      KW_TRY_ASSIGN(const std::int64_t value, store::read_int_column(stmt, index, spec.name));
      writer.int64(value);
      return {};
    }
    case Column::NullOrInteger: {
      KW_TRY_ASSIGN(const auto value, store::read_optional_int_column(stmt, index, spec.name));
      // Tests presence, not value: a stored 0 is written as the integer 0 and stays distinct from
      // null.
      if (value) {
        writer.int64(*value);
      } else {
        writer.null();
      }
      return {};
    }
  }
  return {};
}

// Appends the leaf hash of every row of one table, in row order.
Status hash_table_rows(store::Database& db, const TableSpec& spec,
                       std::vector<crypto::Blake3Digest>& leaves) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(spec.select));
  std::vector<std::uint8_t> encoding;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return {};
    // The buffer is reused from row to row; without this a leaf would also cover the rows before
    // it.
    encoding.clear();
    records::CborWriter writer(encoding);
    writer.array_header(3);
    writer.text(crypto::kStateHashLeafLabel);
    // With the table name inside the leaf, equal column values in two tables still hash
    // differently.
    writer.text(spec.table);
    writer.array_header(spec.columns.size());
    for (std::size_t i = 0; i < spec.columns.size(); ++i) {
      KW_TRY(write_column(writer, stmt, static_cast<int>(i), spec.columns[i]));
    }
    leaves.push_back(crypto::blake3_hash(encoding));
  }
}

}  // namespace

StateHash state_hash_root(std::span<const crypto::Blake3Digest> leaves) {
  if (leaves.empty()) return crypto::blake3_hash(crypto::label_bytes(crypto::kStateHashEmptyInput));
  std::vector<crypto::Blake3Digest> level(leaves.begin(), leaves.end());
  while (level.size() > 1) {
    std::vector<crypto::Blake3Digest> next;
    // Rounds up to leave room for a carried node: 5 nodes give 3, then 2, then 1.
    next.reserve((level.size() + 1) / 2);
    // Written as `i + 1 < size` so the loop stops before an unpaired last node.
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      crypto::Blake3Hasher hasher;
      hasher.update(level[i]).update(level[i + 1]);
      next.push_back(hasher.finalize());
    }
    // An odd last node goes up unchanged: neither paired with itself nor hashed again.
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

Result<StateHash> compute_state_hash(store::Database& db) {
  std::vector<crypto::Blake3Digest> leaves;
  // An empty table adds no leaf, so the empty-list rule applies only when all four are empty.
  for (const auto& table : tables()) KW_TRY(hash_table_rows(db, table, leaves));
  return state_hash_root(leaves);
}

}  // namespace kitewharf::sync
