#pragma once
// The one writer of a row of the `devices` table: the vault's own device at creation, restore
// and join, a device this vault authorizes, and a device a remote DeviceAuth operation makes
// known. Every writer binds the same five columns in the same order, so that the table's
// meaning is stated once.
//
// Errors: `Database` from preparing, binding or running. Thread-compatible like the connection.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::store {

struct DeviceRow {
  std::string_view device_id;  // hyphenated lower-case UUID text
  std::span<const std::uint8_t> exchange_key;
  std::span<const std::uint8_t> signing_key;
  std::int64_t last_seen = 0;  // epoch milliseconds
  bool revoked = false;
};

// A plain insert fails on a device id already present; the restore's own device replaces one.
enum class DeviceRowWrite : std::uint8_t { Insert, InsertOrReplace };

// The statement's text: device_id, exchange_key, signing_key, last_seen, revoked as ?1..?5.
[[nodiscard]] std::string_view device_row_sql(DeviceRowWrite write = DeviceRowWrite::Insert);

// Binds `row` to a statement prepared from `device_row_sql` and runs it.
[[nodiscard]] Status run_device_row(Statement& statement, const DeviceRow& row);

// Prepares, binds and runs the statement on `db`.
[[nodiscard]] Status write_device_row(Database& db, const DeviceRow& row,
                                      DeviceRowWrite write = DeviceRowWrite::Insert);

}  // namespace kitewharf::store
