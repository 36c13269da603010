#pragma once
// Strictly typed reads of one result column: a value whose storage class is not the one
// asked for (NULL included, unless the read is optional) is a `Database` error, never a
// silent conversion. Text must also be valid UTF-8. The error carries SQLITE_MISMATCH and
// the text "{what}: invalid column type {Found} at index {column}" ("{what}" names the
// table and column, e.g. "devices.revoked"; Found is Null, Integer, Real, Text or Blob).
// Pure reads of the statement's current row; thread-compatible like the statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::store {

[[nodiscard]] VaultError column_type_error(std::string_view what, int column, int found_type);

// TEXT holding valid UTF-8.
[[nodiscard]] Result<std::string> read_text_column(const Statement& stmt, int column, std::string_view what);
// BLOB (an empty blob is a BLOB).
[[nodiscard]] Result<std::vector<std::uint8_t>> read_blob_column(const Statement& stmt, int column,
                                                                 std::string_view what);
// INTEGER.
[[nodiscard]] Result<std::int64_t> read_int_column(const Statement& stmt, int column, std::string_view what);
// INTEGER that is not negative ("{what}: negative value {v} at index {column}" otherwise).
[[nodiscard]] Result<std::uint64_t> read_u64_column(const Statement& stmt, int column, std::string_view what);
// NULL (absent) or INTEGER.
[[nodiscard]] Result<std::optional<std::int64_t>> read_optional_int_column(const Statement& stmt, int column,
                                                                           std::string_view what);
// NULL (absent) or BLOB.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> read_optional_blob_column(
    const Statement& stmt, int column, std::string_view what);

}  // namespace kitewharf::store
