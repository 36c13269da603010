/*
 * Writes a devices row by preparing, binding and running one statement; the column lists and the
 * bind order below must change together.
 */
#include "core/store/device_rows.h"

namespace kitewharf::store {

std::string_view device_row_sql(DeviceRowWrite write) {
  if (write == DeviceRowWrite::InsertOrReplace) {
    // Replacing deletes the old row first, so name_enc, which is not listed, becomes NULL instead
    // of keeping its value.
    return "INSERT OR REPLACE INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) "
           "VALUES (?1, ?2, ?3, ?4, ?5)";
  }
  return "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) "
         "VALUES (?1, ?2, ?3, ?4, ?5)";
}

Status run_device_row(Statement& statement, const DeviceRow& row) {
  KW_TRY(statement.bind_text(1, row.device_id));
  KW_TRY(statement.bind_blob(2, row.exchange_key));
  KW_TRY(statement.bind_blob(3, row.signing_key));
  KW_TRY(statement.bind_int64(4, row.last_seen));
  KW_TRY(statement.bind_int64(5, row.revoked ? 1 : 0));
  return statement.run();
}

Status write_device_row(Database& db, const DeviceRow& row, DeviceRowWrite write) {
  KW_TRY_ASSIGN(Statement statement, db.prepare(device_row_sql(write)));
  return run_device_row(statement, row);
}

}  // namespace kitewharf::store
