/*
 * Each reader steps a running statement once and copies the columns, by position, into a record.
 * Three of them share a template and differ in the members they fill and the column names they
 * pass for error texts; the op log's three columns are read separately. A failing step or column
 * read returns at once, so no half-filled record gets out.
 */
#include "core/sync/rekey_rows.h"

#include "core/store/typed_column.h"

namespace kitewharf::sync {
namespace {

// A (text, blob) row: the shape of three of the four readers.
template <class Row, std::string Row::*Text, std::vector<std::uint8_t> Row::*Blob>
Result<std::optional<Row>> next_text_blob_row(store::Statement& stmt, std::string_view text_what,
                                              std::string_view blob_what) {
  KW_TRY_ASSIGN(const bool found, stmt.step());
  // The end of the rows is a success that holds no record; collect_rows stops on it.
  if (!found) return std::optional<Row>{};
  Row row;
  KW_TRY_ASSIGN(row.*Text, store::read_text_column(stmt, 0, text_what));
  KW_TRY_ASSIGN(row.*Blob, store::read_blob_column(stmt, 1, blob_what));
  return std::optional<Row>(std::move(row));
}

}  // namespace

Result<std::optional<EntryBlobRow>> next_entry_blob_row(store::Statement& stmt) {
  return next_text_blob_row<EntryBlobRow, &EntryBlobRow::id, &EntryBlobRow::encrypted_blob>(
      stmt, "entries.id", "entries.encrypted_blob");
}

Result<std::optional<ConflictValueRow>> next_conflict_value_row(store::Statement& stmt) {
  return next_text_blob_row<ConflictValueRow, &ConflictValueRow::id, &ConflictValueRow::old_value>(
      stmt, "conflict_history.id", "conflict_history.old_value");
}

Result<std::optional<KeyedBlobRow>> next_keyed_blob_row(store::Statement& stmt) {
  // The names are general because this reader serves the policy, agent and device queries.
  return next_text_blob_row<KeyedBlobRow, &KeyedBlobRow::key, &KeyedBlobRow::value>(stmt, "key column",
                                                                                    "sealed column");
}

Result<std::optional<OpDeltaRow>> next_op_delta_row(store::Statement& stmt) {
  KW_TRY_ASSIGN(const bool found, stmt.step());
  if (!found) return std::optional<OpDeltaRow>{};
  OpDeltaRow row;
  KW_TRY_ASSIGN(row.device_id, store::read_text_column(stmt, 0, "op_log.device_id"));
  // A text here gives the error "op_log.seq: invalid column type Text at index 1".
  KW_TRY_ASSIGN(row.seq, store::read_int_column(stmt, 1, "op_log.seq"));
  KW_TRY_ASSIGN(row.encrypted_delta, store::read_blob_column(stmt, 2, "op_log.encrypted_delta"));
  return std::optional<OpDeltaRow>(std::move(row));
}

}  // namespace kitewharf::sync
