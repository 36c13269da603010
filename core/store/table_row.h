#pragma once
// Typed reads of one result row of a table query, each naming its "table.column" in the error
// (the strict rules of typed_column.h: a value of another storage class, NULL included where
// none is allowed, is a Database error, never a silent conversion). Used by the readers that
// copy whole tables (snapshots, backups). Thread-compatible like the statement.
//
// Declared rows: `RowDecl` names a table and, column by column in select order, the record
// member each column fills. From that one declaration come the column list and the SELECT
// and INSERT texts (`column_list`, `select_sql`, `insert_sql`), the reader of a result row
// (`read_row`) and the binder of ?1..?n (`bind_row`), so that a table's columns are spelled in
// one place however many statements read or write it.
//
// How a column is read follows its member's type:
//   std::string                    TEXT
//   std::optional<std::string>     NULL (none) or TEXT
//   byte vector                    BLOB
//   optional byte vector           NULL (none) or BLOB
//   bool                           INTEGER, non-zero true
//   std::int64_t                   INTEGER
//   std::uint64_t                  INTEGER that is not negative
//   std::uint32_t                  INTEGER from 0 to 2^32-1
//   optional int64 or uint64       NULL (none) or the integer as above
// and two columns say otherwise (`ColumnRead`):
//   NullAsEmpty   a byte vector read from NULL or BLOB, NULL as empty bytes
//   AsStored      an integer (optional or not) taken as stored, any INTEGER, and converted to
//                 the member's type
// Every column is written as it is read: text as TEXT, bytes as BLOB (empty bytes as an empty
// BLOB, never NULL), bool as 0 or 1, integers as 64-bit INTEGER, an absent optional as NULL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// ---- declared rows -----------------------------------------------------------------------

enum class ColumnRead { ByType, NullAsEmpty, AsStored };

// One column of a declared row: its name and the member of the row record it fills.
template <auto Member, ColumnRead How = ColumnRead::ByType>
struct Column {
  std::string_view name;
};

template <auto Member, ColumnRead How = ColumnRead::ByType>
[[nodiscard]] constexpr Column<Member, How> column(std::string_view name) {
  return Column<Member, How>{name};
}

// A table's row as the record `Row` carries it: the table's name and its columns in select
// order. Columns of the table that the record does not carry are simply not declared.
template <class Row, class... Columns>
struct RowDecl {
  std::string_view table;
  std::tuple<Columns...> columns;
};

template <class Row, class... Columns>
[[nodiscard]] constexpr RowDecl<Row, Columns...> row_decl(std::string_view table, Columns... columns) {
  return RowDecl<Row, Columns...>{table, std::tuple<Columns...>(columns...)};
}

// "a, b, c" of the names; "?1, ?2, ?3" for three.
[[nodiscard]] std::string join_column_names(std::span<const std::string_view> names);
[[nodiscard]] std::string numbered_parameters(std::size_t count);
// Every name but the first, each set to its own value: "b = excluded.b, c = excluded.c" with
// `value_of` "excluded", "b = ?2, c = ?3" with it empty.
[[nodiscard]] std::string assign_after_key(std::span<const std::string_view> names,
                                           std::string_view value_of);

template <class Row, class... Columns>
[[nodiscard]] std::array<std::string_view, sizeof...(Columns)> column_names(
    const RowDecl<Row, Columns...>& decl) {
  return std::apply(
      [](const auto&... c) { return std::array<std::string_view, sizeof...(Columns)>{c.name...}; },
      decl.columns);
}

// The declared columns, comma-separated, in their order.
template <class Decl>
[[nodiscard]] std::string column_list(const Decl& decl) {
  const auto names = column_names(decl);
  return join_column_names(names);
}

// "SELECT {columns} FROM {table}"; callers append their WHERE and ORDER BY.
template <class Decl>
[[nodiscard]] std::string select_sql(const Decl& decl) {
  return "SELECT " + column_list(decl) + " FROM " + std::string(decl.table);
}

// "{verb} INTO {table} ({columns}) VALUES (?1, ..., ?n)", `verb` being "INSERT", "INSERT OR
// REPLACE" or "INSERT OR IGNORE"; callers append an ON CONFLICT clause where they need one.
template <class Decl>
[[nodiscard]] std::string insert_sql(const Decl& decl, std::string_view verb = "INSERT") {
  const auto names = column_names(decl);
  return std::string(verb) + " INTO " + std::string(decl.table) + " (" + join_column_names(names) +
         ") VALUES (" + numbered_parameters(names.size()) + ")";
}

// For an upsert's ON CONFLICT(key) DO UPDATE SET: every column after the first (the key) set
// to its excluded value.
template <class Decl>
[[nodiscard]] std::string set_from_excluded(const Decl& decl) {
  const auto names = column_names(decl);
  return assign_after_key(names, "excluded");
}

// "UPDATE {table} SET {second} = ?2, ... WHERE {first} = ?1": the row found by its first
// column, bound with `bind_row` like an INSERT.
template <class Decl>
[[nodiscard]] std::string update_sql(const Decl& decl) {
  const auto names = column_names(decl);
  return "UPDATE " + std::string(decl.table) + " SET " + assign_after_key(names, {}) + " WHERE " +
         std::string(names[0]) + " = ?1";
}

namespace row_detail {

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Type = T;
};

template <class T>
struct Optional : std::false_type {
  using Value = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Value = T;
};

using Bytes = std::vector<std::uint8_t>;

template <class T>
[[nodiscard]] Result<T> read_value(const TableRow& r, int index, std::string_view name) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.text(index, name);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return r.optional_text(index, name);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return r.blob(index, name);
  } else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
    return r.optional_blob(index, name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.flag(index, name);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return r.integer(index, name);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return r.optional_integer(index, name);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.unsigned64(index, name);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    return r.optional_unsigned64(index, name);
  } else {
    static_assert(std::is_same_v<T, std::uint32_t>, "no column read for this member type");
    return r.unsigned32(index, name);
  }
}

template <auto Member, ColumnRead How, class Row>
[[nodiscard]] Status read_column(const TableRow& r, int index, const Column<Member, How>& c, Row& row) {
  using T = typename MemberOf<decltype(Member)>::Type;
  T& out = row.*Member;
  if constexpr (How == ColumnRead::NullAsEmpty) {
    KW_TRY_ASSIGN(out, r.blob_or_empty(index, c.name));
  } else if constexpr (How == ColumnRead::AsStored && Optional<T>::value) {
    KW_TRY_ASSIGN(const std::optional<std::int64_t> value, r.optional_integer(index, c.name));
    out = value ? T(static_cast<typename Optional<T>::Value>(*value)) : T{};
  } else if constexpr (How == ColumnRead::AsStored) {
    KW_TRY_ASSIGN(const std::int64_t value, r.integer(index, c.name));
    out = static_cast<T>(value);
  } else {
    KW_TRY_ASSIGN(out, read_value<T>(r, index, c.name));
  }
  return {};
}

template <class T>
[[nodiscard]] Status bind_value(Statement& stmt, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return stmt.bind_text(index, value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return stmt.bind_blob(index, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return stmt.bind_int64(index, value ? 1 : 0);
  } else {
    static_assert(std::is_integral_v<T>, "no column write for this member type");
    return stmt.bind_int64(index, static_cast<std::int64_t>(value));
  }
}

template <auto Member, ColumnRead How, class Row>
[[nodiscard]] Status bind_column(Statement& stmt, int index, const Column<Member, How>&, const Row& row) {
  using T = typename MemberOf<decltype(Member)>::Type;
  const T& value = row.*Member;
  if constexpr (Optional<T>::value) {
    return value ? bind_value(stmt, index, *value) : stmt.bind_null(index);
  } else {
    return bind_value(stmt, index, value);
  }
}

}  // namespace row_detail

// The statement's current row, selected in the declaration's column order, as a record.
// Failure: the Database error of the first column of the wrong kind (typed_column.h).
template <class Row, class... Columns>
[[nodiscard]] Result<Row> read_row(const RowDecl<Row, Columns...>& decl, const Statement& stmt) {
  const TableRow r(stmt, decl.table);
  Row row{};
  Status status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((status = row_detail::read_column(r, static_cast<int>(I), std::get<I>(decl.columns), row)) && ...);
  }
  (std::index_sequence_for<Columns...>{});
  if (!status) return tl::unexpected(std::move(status.error()));
  return row;
}

// Binds the row's columns to ?1..?n in the declaration's order.
template <class Row, class... Columns>
[[nodiscard]] Status bind_row(Statement& stmt, const RowDecl<Row, Columns...>& decl, const Row& row) {
  Status status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((status =
                row_detail::bind_column(stmt, static_cast<int>(I) + 1, std::get<I>(decl.columns), row)) &&
           ...);
  }
  (std::index_sequence_for<Columns...>{});
  return status;
}

// Every row of `query` (which selects the declaration's columns in order) as a record.
template <class Row, class... Columns>
[[nodiscard]] Result<std::vector<Row>> read_declared_rows(Database& db, std::string_view query,
                                                          const RowDecl<Row, Columns...>& decl) {
  KW_TRY_ASSIGN(Statement stmt, db.prepare(query));
  std::vector<Row> rows;
  while (true) {
    KW_TRY_ASSIGN(const bool has_row, stmt.step());
    if (!has_row) return rows;
    KW_TRY_ASSIGN(Row row, read_row(decl, stmt));
    rows.push_back(std::move(row));
  }
}

}  // namespace kitewharf::store
