#pragma once
// Typed reads of one result row of a table query, each naming its "table.column" in the error
// (the strict rules of typed_column.h: a value of another storage class, NULL included where
// none is allowed, is a Database error, never a silent conversion), and `read_table_rows`,
// which turns every row of a query into a record. Used by the readers that copy whole tables
// (snapshots, backups). Thread-compatible like the statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/vault_error.h"
#include "core/store/db.h"
#include "core/store/typed_column.h"

namespace kitewharf::store {

class TableRow {
 public:
  TableRow(const Statement& stmt, std::string_view table) : stmt_(stmt), table_(table) {}

  [[nodiscard]] Result<std::string> text(int column, std::string_view name) const {
    return read_text_column(stmt_, column, what(name));
  }
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int column, std::string_view name) const {
    if (stmt_.column_is_null(column)) return std::optional<std::string>{};
    KW_TRY_ASSIGN(std::string value, text(column, name));
    return std::optional<std::string>(std::move(value));
  }
  [[nodiscard]] Result<std::vector<std::uint8_t>> blob(int column, std::string_view name) const {
    return read_blob_column(stmt_, column, what(name));
  }
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> optional_blob(int column,
                                                                               std::string_view name) const {
    return read_optional_blob_column(stmt_, column, what(name));
  }
  // A blob that may be NULL (read as empty bytes).
  [[nodiscard]] Result<std::vector<std::uint8_t>> blob_or_empty(int column, std::string_view name) const {
    KW_TRY_ASSIGN(auto value, optional_blob(column, name));
    return value ? std::move(*value) : std::vector<std::uint8_t>{};
  }
  [[nodiscard]] Result<std::int64_t> integer(int column, std::string_view name) const {
    return read_int_column(stmt_, column, what(name));
  }
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(int column,
                                                                     std::string_view name) const {
    return read_optional_int_column(stmt_, column, what(name));
  }
  [[nodiscard]] Result<std::uint64_t> unsigned64(int column, std::string_view name) const {
    return read_u64_column(stmt_, column, what(name));
  }
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned64(int column,
                                                                         std::string_view name) const {
    if (stmt_.column_is_null(column)) return std::optional<std::uint64_t>{};
    KW_TRY_ASSIGN(const std::uint64_t value, unsigned64(column, name));
    return std::optional<std::uint64_t>(value);
  }
  [[nodiscard]] Result<std::uint32_t> unsigned32(int column, std::string_view name) const {
    KW_TRY_ASSIGN(const std::uint64_t value, unsigned64(column, name));
    if (value > UINT32_MAX) {
      return tl::unexpected(
          VaultError::database(SQLITE_MISMATCH, what(name) + ": value " + std::to_string(value) +
                                                    " out of range at index " + std::to_string(column)));
    }
    return static_cast<std::uint32_t>(value);
  }
  [[nodiscard]] Result<bool> flag(int column, std::string_view name) const {
    KW_TRY_ASSIGN(const std::int64_t value, integer(column, name));
    return value != 0;
  }

 private:
  [[nodiscard]] std::string what(std::string_view name) const {
    return std::string(table_) + "." + std::string(name);
  }
  const Statement& stmt_;
  std::string_view table_;
};

// Runs `query` and turns every row into a T with `read_row(const TableRow&)`.
template <class T, class ReadRow>
[[nodiscard]] Result<std::vector<T>> read_table_rows(Database& db, std::string_view query,
                                                     std::string_view table, ReadRow&& read_row) {
  KW_TRY_ASSIGN(Statement stmt, db.prepare(query));
  std::vector<T> rows;
  while (true) {
    KW_TRY_ASSIGN(const bool has_row, stmt.step());
    if (!has_row) return rows;
    KW_TRY_ASSIGN(T row, read_row(TableRow(stmt, table)));
    rows.push_back(std::move(row));
  }
}

}  // namespace kitewharf::store
