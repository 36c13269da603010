#include "core/vault_sync/join_log.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/crdt/hlc.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/records/op_payloads.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/store/statement_cache.h"
#include "core/store/typed_column.h"
#include "core/sync/engine.h"
#include "core/sync/entry_handlers.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/quarantine.h"
#include "core/sync/revocation.h"
#include "core/sync/signed_op.h"
#include "core/vault/devices.h"
#include "core/vault/local_write.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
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

// The entry an operation writes, if any: an approving DeleteReview deletes its payload's.
std::optional<Uuid> written_entry(const records::Operation& op) {
  if (op.op_type == records::OpType::DeleteReview) {
    if (!op.field_key || !sync::approves_deletion(op.field_key)) return std::nullopt;
    auto payload = records::read_delete_review_payload(*op.field_key);
    if (!payload) return std::nullopt;
    return payload->entry_id;
  }
  return op.entry_id;
}

// Per author, the first seq from which its operations wait for the engine (step 5 of the
// header): stamped beyond `limit`, or writing an entry whose row was held back.
std::map<Uuid, std::uint64_t> first_waiting_seqs(const std::vector<records::Operation>& ops,
                                                 const std::set<std::string>& held_back,
                                                 std::uint64_t limit) {
  std::map<Uuid, std::uint64_t> first;
  for (const records::Operation& op : ops) {
    const std::optional<Uuid> entry = written_entry(op);
    const bool waits = op.hlc.wall_time > limit || (entry && held_back.contains(entry->to_string()));
    if (!waits) continue;
    const auto [at, inserted] = first.emplace(op.device_id, op.seq);
    if (!inserted && op.seq < at->second) at->second = op.seq;
  }
  return first;
}

// The operations that waited run through the engine as received ones do.
Status apply_waiting_ops(vault::Vault& joined, std::span<const records::Operation> ops) {
  KW_TRY_ASSIGN(const sync::SignerMap signers, vault::active_signers(joined));
  KW_TRY_ASSIGN(crdt::VersionVector local, vault::local_version_vector(joined));
  crypto::SecretArray<32> key;
  crypto::unmask_vault_key(joined.key, key.span());
  KW_TRY_ASSIGN(const std::vector<crypto::SecretBytes> fallback_keys, vault::payload_fallback_keys(joined));
  const sync::ApplyServices services{joined.services.clock, joined.services.random, fallback_keys};
  KW_TRY_ASSIGN(const sync::ApplyOutcome outcome,
                sync::apply_remote_ops(joined.db, key.span(), joined.device_id, ops, signers, local,
                                       joined.clock, services));
  (void)outcome;  // what is not due waits in the quarantine, as for any received operation
  return {};
}

// Step 3a of the header: the revocations of devices the snapshot has no row for. The host
// recorded each when its DeviceRevoke arrived before the target's admission, and a snapshot
// carries revocations only in device rows; so they are recorded here from the logged
// operations (verified above under their authors' keys), as the engine records one on arrival:
// the effective revocation of each that stands, merged. A DeviceAuth of the target arriving
// later then finds it and keeps the device revoked, as on the host.
Status record_revocations_of_unknown_devices(store::StatementCache& sql,
                                             std::span<const records::Operation> revokes) {
  for (const records::Operation& op : revokes) {
    if (!op.entry_id || sync::is_self_revocation(op)) continue;
    KW_TRY_ASSIGN(const bool known, sync::device_row_exists(sql, *op.entry_id));
    if (known) continue;
    KW_TRY_ASSIGN(const bool stands, sync::revocation_stands(sql, op));
    if (!stands) continue;
    KW_TRY_ASSIGN(const sync::Revocation counted, sync::effective_revocation(sql, op));
    KW_TRY_ASSIGN(const sync::RecordedRevocation recorded,
                  sync::record_revocation(sql, *op.entry_id, counted));
    (void)recorded;  // nothing of the target is logged here to take back
  }
  return {};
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
                     const crdt::VersionVector& floor, std::span<const std::string> held_back) {
  std::size_t bytes = 0;
  for (const std::vector<std::uint8_t>& encoded : log) bytes += encoded.size();
  if (log.size() > kMaxJoinLogOps || bytes > kMaxJoinLogBytes) {
    return tl::unexpected(VaultError::invalid_header(
        "join log: " + std::to_string(log.size()) + " operations, " + std::to_string(bytes) +
        " bytes is more than " + std::to_string(kMaxJoinLogOps) + " or " + std::to_string(kMaxJoinLogBytes)));
  }
  const std::set<std::string> held_back_ids(held_back.begin(), held_back.end());
  if (log.empty()) {
    // Nothing to make the held-back rows from here: the peers hand their operations over.
    if (!held_back_ids.empty()) KW_TRY(vault::store_sync_vv_floor(joined, crdt::VersionVector{}));
    return {};
  }
  std::vector<records::Operation> ops;
  ops.reserve(log.size());
  for (const std::vector<std::uint8_t>& encoded : log) {
    auto op = records::decode_operation(encoded);
    if (!op) return tl::unexpected(VaultError::serialization("join op decode: " + op.error().to_string()));
    ops.push_back(std::move(*op));
  }
  const std::uint64_t limit = crdt::hlc_current_ms(*joined.services.clock) + crdt::kMaxClockDriftMs;
  const std::map<Uuid, std::uint64_t> first_waiting = first_waiting_seqs(ops, held_back_ids, limit);
  const auto waits = [&](const records::Operation& op) {
    const auto found = first_waiting.find(op.device_id);
    return found != first_waiting.end() && op.seq >= found->second;
  };
  std::vector<records::Operation> waiting;
  KW_TRY_ASSIGN(store::Transaction transaction,
                store::Transaction::begin(joined.db, store::Transaction::Mode::Immediate));
  {
    store::StatementCache sql(joined.db);
    KW_TRY_ASSIGN(const auto keys, join_signing_keys(sql));
    std::map<Uuid, LoggedEntry> entries;
    std::vector<records::Operation> revokes;
    for (records::Operation& logged_op : ops) {
      records::Operation* op = &logged_op;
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
      if (waits(*op)) {
        waiting.push_back(std::move(*op));
        continue;
      }
      KW_TRY(sync::log_applied_op(sql, *op));
      if (joined.db.changes() != 1) return tl::unexpected(refused_join_op(*op, "repeated"));
      note_entry_op(entries, *op);
      if (op->op_type == records::OpType::DeviceRevoke) revokes.push_back(*op);
    }
    KW_TRY(record_revocations_of_unknown_devices(sql, revokes));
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
  if (!first_waiting.empty()) {
    // What this device holds of those authors ends below their first waiting operation.
    crdt::VersionVector lowered = floor;
    for (const auto& [device, seq] : first_waiting) {
      if (seq <= 1) {
        lowered.entries.erase(device);
      } else {
        lowered.entries[device] = std::min(crdt::version_vector_counter(floor, device), seq - 1);
      }
    }
    KW_TRY(vault::store_sync_vv_floor(joined, lowered));
  }
  KW_TRY(transaction.commit());
  if (!waiting.empty()) {
    std::ranges::sort(waiting, [](const records::Operation& a, const records::Operation& b) {
      return std::tie(a.device_id, a.seq) < std::tie(b.device_id, b.seq);
    });
    KW_TRY(apply_waiting_ops(joined, waiting));
  }
  // The host's stamps reached the log without passing the clock.
  return vault::observe_stored_stamps(joined);
}

}  // namespace kitewharf::vault_sync
