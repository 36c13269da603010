#pragma once
// Row readers of the vault-key rotation's batches: each batch of sealed values is read with
// one query, and its rows become small records here, one reader per row shape. A reader
// reads the next row of a running statement; `collect_rows` runs one to the end.
//
//   shape             columns by position                      query (parameters)
//   EntryBlobRow      0 id TEXT, 1 encrypted_blob BLOB          kEntryBlobBatchSql (after id, limit)
//   ConflictValueRow  0 id TEXT, 1 old_value BLOB               kConflictValueBatchSql (after id, limit)
//   OpDeltaRow        0 device_id TEXT, 1 seq INTEGER,          kOpDeltaBatchSql (after device id,
//                     2 encrypted_delta BLOB                    after seq, limit)
//   KeyedBlobRow      0 key column TEXT, 1 sealed column BLOB   kPolicyConfigSql, kAgentNameSql,
//                                                              kDeviceNameSql
//
// Rules: a column whose stored value is not of its type (NULL, or an integer where text or a
// blob belongs, text in `seq`), or a failing step, is a `Database` error that ends the whole
// batch: `collect_rows` then gives that error and none of the rows read before it. The
// queries leave out the rows with nothing to re-seal (a NULL or empty conflict value, an
// empty delta, a NULL or empty column).
//
// Secrets: the values are ciphertext. Thread-compatible like the statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::sync {

// The vault_meta keys of the rekey epoch and of a rekey that is received but not yet taken up.
inline constexpr std::string_view kMetaRekeyEpoch = "rekey_epoch";
inline constexpr std::string_view kMetaRekeyPendingEpoch = "rekey_pending_epoch";
inline constexpr std::string_view kMetaRekeyPendingWrappedNewVaultKey = "rekey_pending_wrapped_new_vault_key";
inline constexpr std::string_view kMetaRekeyPendingRecoveryWrappedVk = "rekey_pending_recovery_wrapped_vk";

inline constexpr std::string_view kEntryBlobBatchSql =
    "SELECT id, encrypted_blob FROM entries WHERE id > ?1 ORDER BY id LIMIT ?2";
inline constexpr std::string_view kConflictValueBatchSql =
    "SELECT id, old_value FROM conflict_history WHERE old_value IS NOT NULL AND length(old_value) > 0 AND id "
    "> ?1 "
    "ORDER BY id LIMIT ?2";
inline constexpr std::string_view kOpDeltaBatchSql =
    "SELECT device_id, seq, encrypted_delta FROM op_log WHERE length(encrypted_delta) > 0 AND "
    "(device_id > ?1 OR (device_id = ?1 AND seq > ?2)) ORDER BY device_id, seq LIMIT ?3";
inline constexpr std::string_view kPolicyConfigSql =
    "SELECT policy_id, config_enc FROM policies WHERE config_enc IS NOT NULL AND length(config_enc) > 0";
inline constexpr std::string_view kAgentNameSql =
    "SELECT agent_id, name_enc FROM agents WHERE name_enc IS NOT NULL AND length(name_enc) > 0";
inline constexpr std::string_view kDeviceNameSql =
    "SELECT device_id, name_enc FROM devices WHERE name_enc IS NOT NULL AND length(name_enc) > 0";

struct EntryBlobRow {
  std::string id;
  std::vector<std::uint8_t> encrypted_blob;
  friend bool operator==(const EntryBlobRow&, const EntryBlobRow&) = default;
};

struct ConflictValueRow {
  std::string id;
  std::vector<std::uint8_t> old_value;
  friend bool operator==(const ConflictValueRow&, const ConflictValueRow&) = default;
};

struct OpDeltaRow {
  std::string device_id;
  std::int64_t seq = 0;
  std::vector<std::uint8_t> encrypted_delta;
  friend bool operator==(const OpDeltaRow&, const OpDeltaRow&) = default;
};

struct KeyedBlobRow {
  std::string key;
  std::vector<std::uint8_t> value;
  friend bool operator==(const KeyedBlobRow&, const KeyedBlobRow&) = default;
};

// The next record, none when the statement is done.
[[nodiscard]] Result<std::optional<EntryBlobRow>> next_entry_blob_row(store::Statement& stmt);
[[nodiscard]] Result<std::optional<ConflictValueRow>> next_conflict_value_row(store::Statement& stmt);
[[nodiscard]] Result<std::optional<OpDeltaRow>> next_op_delta_row(store::Statement& stmt);
[[nodiscard]] Result<std::optional<KeyedBlobRow>> next_keyed_blob_row(store::Statement& stmt);

// Every record of the statement in query order, or the first error.
template <class Row>
[[nodiscard]] Result<std::vector<Row>> collect_rows(store::Statement& stmt,
                                                    Result<std::optional<Row>> (*next)(store::Statement&)) {
  std::vector<Row> rows;
  while (true) {
    KW_TRY_ASSIGN(std::optional<Row> row, next(stmt));
    if (!row) return rows;
    rows.push_back(std::move(*row));
  }
}

}  // namespace kitewharf::sync
