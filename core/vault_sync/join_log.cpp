#include "core/vault_sync/join_log.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/records/op_payloads.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/store/statement_cache.h"
#include "core/store/typed_column.h"
#include "core/sync/entry_handlers.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/quarantine.h"
#include "core/sync/signed_op.h"
#include "core/vault/local_write.h"
#include "core/vault_sync/op_export.h"

namespace kitewharf::vault_sync {

namespace {

VaultError refused_join_op(const records::Operation& op, std::string_view why) {
  return VaultError::invalid_header("join op " + op.device_id.to_string() + ":" + std::to_string(op.seq) +
                                    ": " + std::string(why));
}

// Every device row's signing key, revoked devices included: the host logged their operations
// up to their cut-offs.
Result<std::map<Uuid, std::vector<std::uint8_t>>> join_signing_keys(store::StatementCache& sql) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get("SELECT device_id, signing_key FROM devices"));
  std::map<Uuid, std::vector<std::uint8_t>> keys;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_BLOB) continue;
    KW_TRY_ASSIGN(const std::string id, store::read_text_column(*stmt, 0, "devices.device_id"));
    KW_TRY_ASSIGN(std::vector<std::uint8_t> key, store::read_blob_column(*stmt, 1, "devices.signing_key"));
    const auto device = Uuid::parse(id);
    if (device && key.size() == 32) keys.emplace(*device, std::move(key));
  }
  return keys;
}

Result<bool> entry_row_exists(store::StatementCache& sql, const Uuid& entry_id) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get("SELECT 1 FROM entries WHERE id = ?1"));
  KW_TRY(stmt->bind_text(1, entry_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  KW_TRY(stmt->reset());
  return row;
}

// What the log says of one entry: whether a Create of it is logged, and the operations a
// device without its row holds until the Create comes (as the entry handlers hold them).
struct LoggedEntry {
  bool created = false;
  std::vector<records::Operation> held;
};

void note_entry_op(std::map<Uuid, LoggedEntry>& entries, const records::Operation& op) {
  switch (op.op_type) {
    case records::OpType::Create:
      if (op.entry_id) entries[*op.entry_id].created = true;
      break;
    case records::OpType::Update:
    case records::OpType::Delete:
      if (op.entry_id) entries[*op.entry_id].held.push_back(op);
      break;
    case records::OpType::DeleteReview: {
      // An approval deletes like a Delete at its own stamp; the entry is the payload's.
      if (!op.field_key || !sync::approves_deletion(op.field_key)) break;
      auto payload = records::read_delete_review_payload(*op.field_key);
      if (!payload) break;
      records::Operation deletion = op;
      deletion.entry_id = payload->entry_id;
      entries[payload->entry_id].held.push_back(std::move(deletion));
      break;
    }
    default:
      break;
  }
}

Status mark_purged(store::StatementCache& sql, const Uuid& entry_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, '')"));
  KW_TRY(stmt->bind_text(1, std::string(sync::kPurgedEntryMetaPrefix) + entry_id.to_string()));
  return stmt->run();
}

}  // namespace

Result<JoinLog> export_join_log(vault::Vault& host) {
  KW_TRY_ASSIGN(const std::vector<records::Operation> ops, ops_since(host, crdt::VersionVector{}));
  JoinLog log;
  if (ops.size() > kMaxJoinLogOps) return log;
  log.reserve(ops.size());
  std::size_t bytes = 0;
  for (const records::Operation& op : ops) {
    log.push_back(records::encode_operation(op));
    bytes += log.back().size();
    if (bytes > kMaxJoinLogBytes) return JoinLog{};
  }
  return log;
}

Status keep_join_log(vault::Vault& joined, std::span<const std::vector<std::uint8_t>> log,
                     const crdt::VersionVector& floor) {
  std::size_t bytes = 0;
  for (const std::vector<std::uint8_t>& encoded : log) bytes += encoded.size();
  if (log.size() > kMaxJoinLogOps || bytes > kMaxJoinLogBytes) {
    return tl::unexpected(VaultError::invalid_header(
        "join log: " + std::to_string(log.size()) + " operations, " + std::to_string(bytes) +
        " bytes is more than " + std::to_string(kMaxJoinLogOps) + " or " + std::to_string(kMaxJoinLogBytes)));
  }
  if (log.empty()) return {};
  KW_TRY_ASSIGN(store::Transaction transaction,
                store::Transaction::begin(joined.db, store::Transaction::Mode::Immediate));
  {
    store::StatementCache sql(joined.db);
    KW_TRY_ASSIGN(const auto keys, join_signing_keys(sql));
    std::map<Uuid, LoggedEntry> entries;
    for (const std::vector<std::uint8_t>& encoded : log) {
      auto op = records::decode_operation(encoded);
      if (!op) return tl::unexpected(VaultError::serialization("join op decode: " + op.error().to_string()));
      if (op->device_id == joined.device_id)
        return tl::unexpected(refused_join_op(*op, "made by this device"));
      const auto key = keys.find(op->device_id);
      if (key == keys.end()) return tl::unexpected(refused_join_op(*op, "unknown device"));
      if (!sync::verify_operation(*op, key->second)) {
        return tl::unexpected(refused_join_op(*op, "invalid signature"));
      }
      if (op->seq == 0 || op->seq > crdt::version_vector_counter(floor, op->device_id)) {
        return tl::unexpected(refused_join_op(*op, "seq outside the snapshot's version vector"));
      }
      KW_TRY(sync::log_applied_op(sql, *op));
      if (joined.db.changes() != 1) return tl::unexpected(refused_join_op(*op, "repeated"));
      note_entry_op(entries, *op);
    }
    KW_TRY_ASSIGN(sync::HeldEntryOps held, sync::HeldEntryOps::load(sql));
    for (const auto& [entry_id, logged] : entries) {
      KW_TRY_ASSIGN(const bool present, entry_row_exists(sql, entry_id));
      if (present) continue;
      if (logged.created) {
        KW_TRY(mark_purged(sql, entry_id));
        continue;
      }
      for (const records::Operation& op : logged.held) KW_TRY(held.hold(sql, op, *joined.services.clock));
    }
    sql.reset_all();
  }
  KW_TRY(transaction.commit());
  // The host's stamps reached the log without passing the clock.
  return vault::observe_stored_stamps(joined);
}

}  // namespace kitewharf::vault_sync
