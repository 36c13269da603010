/*
 * Reads one result column only after checking its storage class, so SQLite's own conversions never
 * come into play. A reader asks the statement for the column's type, fails through
 * column_type_error on a mismatch and otherwise fetches the value. The unsigned and optional
 * readers build on the plain integer and blob readers and so share their checks and messages.
 * Nothing here steps the statement, so the caller must already stand on a row.
 */
#include "core/store/typed_column.h"

#include "core/common/utf8.h"

namespace kitewharf::store {
namespace {

// The returned views point at string literals, so they stay valid after the call.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Unknown";
  }
}

}  // namespace

VaultError column_type_error(std::string_view what, int column, int found_type) {
  return VaultError::database(SQLITE_MISMATCH, std::string(what) + ": invalid column type " +
                                                   std::string(type_name(found_type)) + " at index " +
                                                   std::to_string(column));
}

Result<std::string> read_text_column(const Statement& stmt, int column, std::string_view what) {
  // The type is taken before the value, because SQLite leaves a column's reported type undefined
  // once a fetch has converted it.
  const int type = stmt.column_type(column);
  if (type != SQLITE_TEXT) return fail(column_type_error(what, column, type));
  std::string text = stmt.column_text(column);
  // SQLite does not check the encoding of TEXT it stores, so a matching type alone does not prove
  // valid UTF-8.
  if (!is_valid_utf8(text)) {
    return fail(VaultError::database(
        SQLITE_MISMATCH, std::string(what) + ": invalid UTF-8 text at index " + std::to_string(column)));
  }
  return text;
}

Result<std::vector<std::uint8_t>> read_blob_column(const Statement& stmt, int column, std::string_view what) {
  const int type = stmt.column_type(column);
  if (type != SQLITE_BLOB) return fail(column_type_error(what, column, type));
  return stmt.column_blob(column);
}

Result<std::int64_t> read_int_column(const Statement& stmt, int column, std::string_view what) {
  const int type = stmt.column_type(column);
  if (type != SQLITE_INTEGER) return fail(column_type_error(what, column, type));
  return stmt.column_int64(column);
}

Result<std::uint64_t> read_u64_column(const Statement& stmt, int column, std::string_view what) {
  KW_TRY_ASSIGN(const std::int64_t value, read_int_column(stmt, column, what));
  // Without this check the cast below would turn a stored -1 into 18446744073709551615. Zero
  // passes.
  if (value < 0) {
    return fail(VaultError::database(SQLITE_MISMATCH, std::string(what) + ": negative value " +
                                                          std::to_string(value) + " at index " +
                                                          std::to_string(column)));
  }
  return static_cast<std::uint64_t>(value);
}

Result<std::optional<std::int64_t>> read_optional_int_column(const Statement& stmt, int column,
                                                             std::string_view what) {
  // NULL is tested first because read_int_column would report it as a mismatch. A TEXT value here
  // is still an error, not an absent value.
  if (stmt.column_is_null(column)) return std::optional<std::int64_t>{};
  KW_TRY_ASSIGN(const std::int64_t value, read_int_column(stmt, column, what));
  return std::optional<std::int64_t>(value);
}

Result<std::optional<std::vector<std::uint8_t>>> read_optional_blob_column(const Statement& stmt, int column,
                                                                           std::string_view what) {
  // Only NULL gives an empty optional; a zero-length blob goes on and comes back as a present,
  // empty vector.
  if (stmt.column_is_null(column)) return std::optional<std::vector<std::uint8_t>>{};
  KW_TRY_ASSIGN(auto value, read_blob_column(stmt, column, what));
  return std::optional<std::vector<std::uint8_t>>(std::move(value));
}

}  // namespace kitewharf::store
