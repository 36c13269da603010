#include "core/sync/revocation.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/seal.h"
#include "core/crypto/secret.h"
#include "core/records/cbor_reader.h"
#include "core/records/entry_content_record.h"
#include "core/records/op_payloads.h"
#include "core/store/typed_column.h"
#include "core/sync/agent_handlers.h"
#include "core/sync/device_handlers.h"
#include "core/sync/entry_handlers.h"
#include "core/sync/logged_stamps.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/policy_handler.h"
#include "core/sync/quarantine.h"
#include "core/sync/snapshot.h"

namespace kitewharf::sync {
namespace {

constexpr std::string_view kMetaPrefix = "revocation:";

std::string meta_key(const Uuid& device_id) { return std::string(kMetaPrefix) + device_id.to_string(); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "{cutoff_seq},{revoked_at_ms}"; anything else reads as none.
std::optional<Revocation> parse_stored(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto cutoff = parse_u64(text.substr(0, comma));
  const auto at = parse_u64(text.substr(comma + 1));
  if (!cutoff || !at) return std::nullopt;
  return Revocation{*cutoff, *at};
}

// vault_meta values may be stored as text or as bytes.
Result<std::string> meta_text(const store::Statement& stmt, int column) {
  if (stmt.column_type(column) == SQLITE_TEXT)
    return store::read_text_column(stmt, column, "vault_meta.value");
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> bytes,
                store::read_blob_column(stmt, column, "vault_meta.value"));
  return std::string(bytes.begin(), bytes.end());
}

Status store_revocation(store::StatementCache& sql, const Uuid& device_id, const Revocation& revocation) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)"));
  KW_TRY(stmt->bind_text(1, meta_key(device_id)));
  KW_TRY(stmt->bind_text(
      2, std::to_string(revocation.cutoff_seq) + "," + std::to_string(revocation.revoked_at_ms)));
  return stmt->run();
}

bool is_entry_op(records::OpType type) {
  return type == records::OpType::Create || type == records::OpType::Update ||
         type == records::OpType::Delete || type == records::OpType::DeleteReview;
}

// The logged operations a statement selects (its parameters already bound).
Result<std::vector<records::Operation>> read_ops(store::Statement& stmt) {
  std::vector<records::Operation> ops;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    KW_TRY_ASSIGN(records::Operation op, read_op_log_row(stmt));
    ops.push_back(std::move(op));
  }
  return ops;
}

// The logged entry operations of one entry, Creates first, then the rest, each group by
// stamp (the order only has to be one that the handlers accept; their result does not
// depend on it).
Result<std::vector<records::Operation>> logged_entry_ops(store::StatementCache& sql, const Uuid& entry_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get(kOpLogSelect + "WHERE entry_id = ?1 AND op_type IN (0, 1, 2, 9) "
                                       "ORDER BY op_type <> 0, hlc_wall, hlc_logical, device_id"));
  KW_TRY(stmt->bind_text(1, entry_id.to_string()));
  return read_ops(*stmt);
}

// The local-only marks of an entry row, kept across a rebuild.
struct LocalMarks {
  std::optional<std::int64_t> favorite;
  std::optional<std::int64_t> last_accessed;
  std::optional<std::int64_t> password_changed_at;
};

Result<std::optional<LocalMarks>> read_local_marks(store::StatementCache& sql, const Uuid& entry_id) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT favorite, last_accessed, password_changed_at FROM entries WHERE id = ?1"));
  KW_TRY(stmt->bind_text(1, entry_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  if (!row) return std::optional<LocalMarks>{};
  LocalMarks marks;
  KW_TRY_ASSIGN(marks.favorite, store::read_optional_int_column(*stmt, 0, "entries.favorite"));
  KW_TRY_ASSIGN(marks.last_accessed, store::read_optional_int_column(*stmt, 1, "entries.last_accessed"));
  KW_TRY_ASSIGN(marks.password_changed_at,
                store::read_optional_int_column(*stmt, 2, "entries.password_changed_at"));
  return std::optional<LocalMarks>(marks);
}

Status bind_optional(store::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  return value ? stmt.bind_int64(index, *value) : stmt.bind_null(index);
}

Status run_with_text(store::StatementCache& sql, std::string_view statement, std::string_view text) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(statement));
  KW_TRY(stmt->bind_text(1, text));
  return stmt->run();
}

// One row of the join base and the content its blob holds, opened once when the base is loaded.
struct BaseRow {
  records::SnapshotEntry entry;
  records::EntryContent content;
};

// The rows of the snapshot this device joined from (R10), by entry id text, and whether the
// base serves now (it holds nothing that is refused here).
struct JoinBase {
  std::map<std::string, BaseRow> entries;
  bool serves = true;
};

// The join base when this device keeps one and it serves now (R10), or, with `even_refused`,
// also one that does not serve (marked so): none otherwise. A kept base that does not decode
// or open is a corrupt store (Serialization, or the open's error).
Result<std::optional<JoinBase>> load_join_base(ApplyContext& ctx, bool even_refused = false) {
  std::vector<std::uint8_t> bytes;
  {
    KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get("SELECT value FROM vault_meta WHERE key = ?1"));
    KW_TRY(stmt->bind_text(1, kJoinBaseMetaKey));
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) return std::optional<JoinBase>{};
    KW_TRY_ASSIGN(bytes, store::read_blob_column(*stmt, 0, "vault_meta.value"));
    KW_TRY(stmt->reset());
  }
  auto snapshot = records::decode_snapshot(bytes);
  if (!snapshot) return fail(records::cbor_serialization_error("join base", snapshot.error()));
  KW_TRY_ASSIGN(const auto revocations, load_revocations(ctx.sql));
  bool serves = true;
  for (const auto& [device, counter] : snapshot->version_vector.entries) {
    if (counter == 0 || device == ctx.local_device_id) continue;
    if (const auto revoked = revocations.find(device);
        revoked != revocations.end() && counter > revoked->second.cutoff_seq) {
      serves = false;
      break;
    }
    KW_TRY_ASSIGN(const bool known, device_row_exists(ctx.sql, device));
    if (!known) {
      serves = false;
      break;
    }
  }
  if (!serves && !even_refused) return std::optional<JoinBase>{};
  // Sealed under the vault key of the join, which a rotation may have retired since.
  Result<SnapshotBundle> bundle = decode_snapshot_bundle(*snapshot, ctx.vault_key);
  for (const crypto::SecretBytes& key : ctx.fallback_keys) {
    if (bundle || key.size() != 32) break;
    bundle = decode_snapshot_bundle(*snapshot, std::span<const std::uint8_t, 32>(key.span().data(), 32));
  }
  if (!bundle) return fail(bundle.error());
  JoinBase base;
  base.serves = serves;
  // A row stamped beyond the drift bound was left out at the join, and its operations wait as
  // clock drift; it stays out of every rebuild and counts as nothing logged, so that such a
  // stamp never reaches this device's rows or its clock from the base either.
  const std::int64_t limit = snapshot_row_limit(ctx.clock);
  for (records::SnapshotEntry& entry : bundle->entries) {
    if (row_stamped_beyond(entry, limit)) continue;
    KW_TRY_ASSIGN(const crypto::SecretBytes plain, open_remote_sealed(ctx, entry.encrypted_blob, {}));
    KW_TRY_ASSIGN(records::EntryContent content, records::decode_entry_content(plain.span()));
    if (fields_stamped_beyond(content, limit)) continue;
    std::string id = entry.id;
    base.entries.insert_or_assign(std::move(id), BaseRow{std::move(entry), std::move(content)});
  }
  return std::optional<JoinBase>(std::move(base));
}

// The base row of an entry written as its row, its blob sealed again under the vault key.
Status insert_base_row(ApplyContext& ctx, const records::SnapshotEntry& e) {
  std::vector<std::uint8_t> blob;
  {
    KW_TRY_ASSIGN(const crypto::SecretBytes plain, open_remote_sealed(ctx, e.encrypted_blob, {}));
    KW_TRY_ASSIGN(blob, crypto::seal_xchacha(ctx.vault_key, plain.span(), {}, ctx.random));
  }
  static const std::string kInsertEntry = store::insert_sql(kEntryRow<records::SnapshotEntry>);
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get(kInsertEntry));
  records::SnapshotEntry row = e;
  row.encrypted_blob = std::move(blob);
  KW_TRY(store::bind_row(*stmt, kEntryRow<records::SnapshotEntry>, row));
  return stmt->run();
}

}  // namespace

Result<bool> device_row_exists(store::StatementCache& sql, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get("SELECT 1 FROM devices WHERE device_id = ?1"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  KW_TRY(stmt->reset());
  return row;
}

Status queue_review_without_log(ApplyContext& ctx, const records::Operation& op) {
  KW_TRY_ASSIGN(
      store::Statement * stmt,
      ctx.sql.get("INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, "
                  "source_seq, source_tracking_id, requested_at, status) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending') ON CONFLICT(source_tracking_id) DO NOTHING"));
  KW_TRY(stmt->bind_text(1, Uuid::random_v4(ctx.random).to_string()));
  KW_TRY(stmt->bind_text(2, op.entry_id->to_string()));
  KW_TRY(stmt->bind_text(3, op.device_id.to_string()));
  KW_TRY(stmt->bind_int64(4, static_cast<std::int64_t>(op.seq)));
  KW_TRY(stmt->bind_text(5, op.tracking_id.to_string()));
  KW_TRY(stmt->bind_int64(6, static_cast<std::int64_t>(op.hlc.wall_time)));
  return stmt->run();
}

namespace {

const HandlerTable& entry_handler_table() {
  static const HandlerTable table = [] {
    HandlerTable t;
    register_entry_handlers(t);
    return t;
  }();
  return table;
}

}  // namespace

Revocation merge_revocations(const Revocation& a, const Revocation& b) {
  return Revocation{std::min(a.cutoff_seq, b.cutoff_seq), std::min(a.revoked_at_ms, b.revoked_at_ms)};
}

Revocation revocation_of(const records::Operation& op) {
  Revocation revocation{0, op.hlc.wall_time};
  if (op.field_key) {
    if (auto payload = records::read_device_revoke_payload(*op.field_key)) {
      revocation.cutoff_seq = payload->cutoff_seq;
    }
  }
  return revocation;
}

std::string revocation_field_key(std::uint64_t cutoff_seq, std::string cutoff_ops) {
  records::DeviceRevokePayload payload{cutoff_seq, {}};
  if (!cutoff_ops.empty()) payload.cutoff_ops = std::move(cutoff_ops);
  return records::write_device_revoke_payload(payload);
}

Result<std::map<Uuid, Revocation>> load_revocations(store::StatementCache& sql) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT key, value FROM vault_meta WHERE substr(key, 1, 11) = 'revocation:'"));
  std::map<Uuid, Revocation> found;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(const std::string key, store::read_text_column(*stmt, 0, "vault_meta.key"));
    KW_TRY_ASSIGN(const std::string value, meta_text(*stmt, 1));
    const auto device = Uuid::parse(std::string_view(key).substr(kMetaPrefix.size()));
    const auto revocation = parse_stored(value);
    if (device && revocation) found.emplace(*device, *revocation);
  }
  return found;
}

Result<std::optional<Revocation>> load_revocation(store::StatementCache& sql, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get("SELECT value FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt->bind_text(1, meta_key(device_id)));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  if (!row) return std::optional<Revocation>{};
  KW_TRY_ASSIGN(const std::string value, meta_text(*stmt, 0));
  return parse_stored(value);
}

namespace {

// The logged DeviceRevoke operations whose target is `device_id`.
Result<std::vector<records::Operation>> logged_revocations_of(store::StatementCache& sql,
                                                              const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kOpLogSelect + "WHERE op_type = ?1 AND entry_id = ?2"));
  KW_TRY(stmt->bind_int64(1, records::op_type_code(records::OpType::DeviceRevoke)));
  KW_TRY(stmt->bind_text(2, device_id.to_string()));
  return read_ops(*stmt);
}

}  // namespace

bool is_self_revocation(const records::Operation& op) {
  return op.op_type == records::OpType::DeviceRevoke && op.entry_id && *op.entry_id == op.device_id;
}

Result<std::optional<records::Operation>> mutual_partner(store::StatementCache& sql,
                                                         const records::Operation& op) {
  if (op.op_type != records::OpType::DeviceRevoke || !op.entry_id || is_self_revocation(op)) {
    return std::optional<records::Operation>{};
  }
  const std::uint64_t stated = revocation_of(op).cutoff_seq;
  KW_TRY_ASSIGN(std::vector<records::Operation> answers, logged_revocations_of(sql, op.device_id));
  std::optional<records::Operation> partner;
  for (records::Operation& other : answers) {
    if (other.device_id != *op.entry_id) continue;            // not by op's target
    if (other.seq <= stated) continue;                        // op's author had seen it
    if (op.seq <= revocation_of(other).cutoff_seq) continue;  // the target had seen op
    if (!partner || other.seq < partner->seq) partner = std::move(other);
  }
  return partner;
}

Result<Revocation> effective_revocation(store::StatementCache& sql, const records::Operation& op) {
  Revocation revocation = revocation_of(op);
  KW_TRY_ASSIGN(const std::optional<records::Operation> partner, mutual_partner(sql, op));
  if (partner) {
    revocation.cutoff_seq = std::max(revocation.cutoff_seq, partner->seq);
    revocation.revoked_at_ms = std::max(revocation.revoked_at_ms, partner->hlc.wall_time);
  }
  return revocation;
}

Result<std::optional<std::uint64_t>> lowest_stated_cutoff(store::StatementCache& sql, const Uuid& device_id) {
  KW_TRY_ASSIGN(const std::vector<records::Operation> revocations, logged_revocations_of(sql, device_id));
  std::optional<std::uint64_t> lowest;
  for (const records::Operation& op : revocations) {
    if (is_self_revocation(op)) continue;
    const std::uint64_t cutoff = revocation_of(op).cutoff_seq;
    lowest = std::min(lowest.value_or(cutoff), cutoff);
  }
  return lowest;
}

Result<bool> revocation_stands(store::StatementCache& sql, const records::Operation& op) {
  KW_TRY_ASSIGN(const std::optional<Revocation> own, load_revocation(sql, op.device_id));
  if (!own || op.seq <= own->cutoff_seq) return true;
  if (op.op_type != records::OpType::DeviceRevoke || !op.entry_id || *op.entry_id == op.device_id)
    return false;
  const Uuid& target = *op.entry_id;
  const std::uint64_t stated = revocation_of(op).cutoff_seq;
  KW_TRY_ASSIGN(const std::vector<records::Operation> revocations, logged_revocations_of(sql, op.device_id));
  std::optional<std::uint64_t> lowest;
  for (const records::Operation& other : revocations) {
    if (is_self_revocation(other)) continue;  // counts for nothing (R16)
    const std::uint64_t cutoff = revocation_of(other).cutoff_seq;
    lowest = std::min(lowest.value_or(cutoff), cutoff);
    if (op.seq <= cutoff) continue;
    if (other.device_id != target || other.seq <= stated) return false;
  }
  return lowest && *lowest <= own->cutoff_seq;
}

Result<std::uint64_t> contiguous_logged_up_to(store::StatementCache& sql, const Uuid& device_id,
                                              std::uint64_t from) {
  KW_TRY_ASSIGN(store::Statement * logged,
                sql.get("SELECT seq FROM op_log WHERE device_id = ?1 AND seq > ?2 ORDER BY seq"));
  KW_TRY(logged->bind_text(1, device_id.to_string()));
  KW_TRY(logged->bind_int64(
      2, static_cast<std::int64_t>(std::min<std::uint64_t>(from, std::numeric_limits<std::int64_t>::max()))));
  std::uint64_t reached = from;
  while (true) {
    KW_TRY_ASSIGN(const bool more, logged->step());
    if (!more) break;
    KW_TRY_ASSIGN(const std::uint64_t seq, store::read_u64_column(*logged, 0, "op_log.seq"));
    if (seq != reached + 1) break;
    reached = seq;
  }
  KW_TRY(logged->reset());
  return reached;
}

Result<std::uint64_t> counted_up_to(store::StatementCache& sql, const Uuid& device_id,
                                    std::uint64_t cutoff_seq, std::uint64_t held) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT MAX(seq) FROM op_log WHERE device_id = ?1 AND op_type = ?2 AND seq > ?3"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, records::op_type_code(records::OpType::DeviceRevoke)));
  KW_TRY(stmt->bind_int64(3, static_cast<std::int64_t>(cutoff_seq)));
  KW_TRY_ASSIGN(const bool row, stmt->step());
  std::uint64_t counted = cutoff_seq;
  if (row && !stmt->column_is_null(0)) counted = static_cast<std::uint64_t>(stmt->column_int64(0));
  KW_TRY(stmt->reset());
  // A cut-off raised by a mutual revocation (R17) counts operations that lay above the one
  // first stated, which this device may have refused or taken back meanwhile, and the
  // revocation that raised it may have come before them: the counter stops before the first
  // operation it does not hold, so that peers send them again.
  KW_TRY_ASSIGN(const std::optional<std::uint64_t> stated, lowest_stated_cutoff(sql, device_id));
  if (!stated || *stated >= counted) return counted;
  KW_TRY_ASSIGN(const std::uint64_t reached, contiguous_logged_up_to(sql, device_id, held));
  return std::min(counted, reached);
}

Result<RecordedRevocation> record_revocation(store::StatementCache& sql, const Uuid& device_id,
                                             const Revocation& incoming) {
  KW_TRY_ASSIGN(const std::optional<Revocation> stored, load_revocation(sql, device_id));
  RecordedRevocation recorded{incoming, true};
  if (stored) {
    recorded.now = merge_revocations(*stored, incoming);
    recorded.lowered = recorded.now.cutoff_seq < stored->cutoff_seq;
    if (recorded.now == *stored) return recorded;
  }
  KW_TRY(store_revocation(sql, device_id, recorded.now));
  return recorded;
}

Result<std::map<Uuid, RevokedSigner>> load_revoked_signers(store::StatementCache& sql) {
  KW_TRY_ASSIGN(const auto revocations, load_revocations(sql));
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT device_id, signing_key FROM devices WHERE revoked = 1"));
  std::map<Uuid, RevokedSigner> found;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_BLOB) continue;
    KW_TRY_ASSIGN(const std::string id_text, store::read_text_column(*stmt, 0, "devices.device_id"));
    KW_TRY_ASSIGN(const std::vector<std::uint8_t> key,
                  store::read_blob_column(*stmt, 1, "devices.signing_key"));
    const auto device = Uuid::parse(id_text);
    if (!device || key.size() != 32) continue;
    RevokedSigner signer;
    std::copy(key.begin(), key.end(), signer.key.begin());
    if (const auto it = revocations.find(*device); it != revocations.end()) signer.revocation = it->second;
    found.emplace(*device, signer);
  }
  return found;
}

namespace {

Status rebuild_entry(ApplyContext& ctx, const Uuid& entry_id, const std::optional<JoinBase>& base) {
  const std::string id = entry_id.to_string();
  KW_TRY_ASSIGN(const std::optional<LocalMarks> marks, read_local_marks(ctx.sql, entry_id));
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM entries WHERE id = ?1", id));
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM conflict_history WHERE entry_id = ?1", id));
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM isolated_ops WHERE reason = ?1",
                       std::string(kAwaitingEntryReason) + id));
  if (base) {
    if (const auto row = base->entries.find(id); row != base->entries.end()) {
      KW_TRY(insert_base_row(ctx, row->second.entry));
    }
  }
  KW_TRY_ASSIGN(const std::vector<records::Operation> ops, logged_entry_ops(ctx.sql, entry_id));
  const HandlerTable& handlers = entry_handler_table();
  for (const records::Operation& op : ops) {
    const OpHandler handler = handlers.get(op.op_type);
    KW_TRY(handler(ctx, op));  // every one is logged already: log_applied_op leaves its row
  }
  if (!marks) return {};
  KW_TRY_ASSIGN(store::Statement * restore,
                ctx.sql.get("UPDATE entries SET favorite = ?1, last_accessed = ?2, password_changed_at = ?3 "
                            "WHERE id = ?4"));
  KW_TRY(bind_optional(*restore, 1, marks->favorite));
  KW_TRY(bind_optional(*restore, 2, marks->last_accessed));
  KW_TRY(bind_optional(*restore, 3, marks->password_changed_at));
  KW_TRY(restore->bind_text(4, id));
  return restore->run();
}

}  // namespace

Status rebuild_entry_from_log(ApplyContext& ctx, const Uuid& entry_id) {
  KW_TRY_ASSIGN(const std::optional<JoinBase> base, load_join_base(ctx));
  return rebuild_entry(ctx, entry_id, base);
}

namespace {

Result<std::vector<records::Operation>> logged_ops_above(store::StatementCache& sql, const Uuid& device_id,
                                                         std::uint64_t seq) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get(kOpLogSelect + "WHERE device_id = ?1 AND seq > ?2 ORDER BY seq"));
  KW_TRY(stmt->bind_text(1, device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(seq)));
  return read_ops(*stmt);
}

Result<std::vector<records::Operation>> logged_ops_of_type(store::StatementCache& sql, records::OpType type) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get(kOpLogSelect + "WHERE op_type = ?1"));
  KW_TRY(stmt->bind_int64(1, records::op_type_code(type)));
  return read_ops(*stmt);
}

Status unlog(store::StatementCache& sql, const records::Operation& op) {
  KW_TRY_ASSIGN(store::Statement * stmt, sql.get("DELETE FROM op_log WHERE device_id = ?1 AND seq = ?2"));
  KW_TRY(stmt->bind_text(1, op.device_id.to_string()));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(op.seq)));
  return stmt->run();
}

// The agent or policy row an operation writes: its entry_id, or the id derived from it. An
// AgentRevoke without an entry id names no row.
std::optional<Uuid> row_of(const records::Operation& op) {
  if (op.entry_id) return op.entry_id;
  if (op.op_type == records::OpType::AgentRevoke) return std::nullopt;
  return derived_row_id(op);
}

// An agent or policy row made again from the operations still logged for it: they leave
// op_log, the row goes, and they run through their handlers once more by stamp, as on a
// device that received only them (the handlers log them again). The handlers make the row a
// function of the set of its operations, so the order chosen here is one of many.
Status replay_row(ApplyContext& ctx, const Uuid& row, bool agent) {
  std::vector<records::Operation> ops;
  const auto types =
      agent ? std::vector<records::OpType>{records::OpType::AgentRegister, records::OpType::AgentRevoke}
            : std::vector<records::OpType>{records::OpType::PolicyUpdate};
  for (const records::OpType type : types) {
    KW_TRY_ASSIGN(std::vector<records::Operation> logged, logged_ops_of_type(ctx.sql, type));
    for (records::Operation& op : logged) {
      if (row_of(op) == row) ops.push_back(std::move(op));
    }
  }
  for (const records::Operation& op : ops) KW_TRY(unlog(ctx.sql, op));
  KW_TRY(run_with_text(
      ctx.sql, agent ? "DELETE FROM agents WHERE agent_id = ?1" : "DELETE FROM policies WHERE policy_id = ?1",
      row.to_string()));
  std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.hlc < b.hlc; });
  for (const records::Operation& op : ops) {
    Result<OpApplyResult> result =
        op.op_type == records::OpType::AgentRegister ? apply_agent_register_op(ctx, op)
        : op.op_type == records::OpType::AgentRevoke ? apply_agent_revoke_op(ctx, op)
                                                     : apply_policy_update_op(ctx, op);
    if (!result) return fail(result.error());
  }
  return {};
}

// R8: the revocation of `device_id` as the DeviceRevoke operations still logged state it; with
// none left the device is trusted again (its key joins the batch's signers).
Status recompute_revocation(ApplyContext& ctx, const Uuid& device_id) {
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get(kOpLogSelect + "WHERE op_type = ?1 AND entry_id = ?2"));
  KW_TRY(stmt->bind_int64(1, records::op_type_code(records::OpType::DeviceRevoke)));
  KW_TRY(stmt->bind_text(2, device_id.to_string()));
  KW_TRY_ASSIGN(const std::vector<records::Operation> revokes, read_ops(*stmt));
  KW_TRY_ASSIGN(const std::optional<Revocation> before, load_revocation(ctx.sql, device_id));
  std::optional<Revocation> now;
  for (const records::Operation& op : revokes) {
    if (is_self_revocation(op)) continue;  // R16
    KW_TRY_ASSIGN(const Revocation counted, effective_revocation(ctx.sql, op));
    now = now ? merge_revocations(*now, counted) : counted;
  }
  // The Deletes an earlier, lower cut-off turned into questions count again: the questions
  // go (those the user answered stay), and the Deletes come again with the rest.
  if (before) {
    KW_TRY_ASSIGN(store::Statement * drop,
                  ctx.sql.get("DELETE FROM pending_delete_reviews WHERE status = 'pending' AND "
                              "source_device_id = ?1 AND source_seq > ?2 AND source_seq <= ?3 AND "
                              "source_tracking_id NOT IN (SELECT tracking_id FROM op_log)"));
    KW_TRY(drop->bind_text(1, device_id.to_string()));
    KW_TRY(drop->bind_int64(2, static_cast<std::int64_t>(before->cutoff_seq)));
    KW_TRY(drop->bind_int64(
        3, now ? static_cast<std::int64_t>(now->cutoff_seq) : std::numeric_limits<std::int64_t>::max()));
    KW_TRY(drop->run());
  }
  if (now) return store_revocation(ctx.sql, device_id, *now);
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM vault_meta WHERE key = ?1", meta_key(device_id)));
  KW_TRY(
      run_with_text(ctx.sql, "UPDATE devices SET revoked = 0 WHERE device_id = ?1", device_id.to_string()));
  KW_TRY_ASSIGN(store::Statement * key, ctx.sql.get("SELECT signing_key FROM devices WHERE device_id = ?1"));
  KW_TRY(key->bind_text(1, device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, key->step());
  if (row && key->column_type(0) == SQLITE_BLOB) {
    KW_TRY_ASSIGN(const std::vector<std::uint8_t> bytes,
                  store::read_blob_column(*key, 0, "devices.signing_key"));
    if (bytes.size() == 32) {
      crypto::Ed25519PublicKey signer{};
      std::copy(bytes.begin(), bytes.end(), signer.begin());
      ctx.signers[device_id] = signer;
    }
  }
  return {};
}

Result<std::uint64_t> take_back_ops(ApplyContext& ctx, const Uuid& local_device_id, const Uuid& device_id,
                                    std::uint64_t cutoff_seq, bool as_revoked, std::set<Uuid>& untrusted);

// R7: `device_id` was admitted by a DeviceAuth that was taken back. Unless a DeviceAuth of
// another device still logged admits it too (or it founded the vault), it is unknown again, as on a device
// that never took that admission: its row goes, everything it did is taken back, and its logged operations
// wait in the quarantine ("unknown device {id}") for an admission that counts.
Status untrust(ApplyContext& ctx, const Uuid& local_device_id, const Uuid& device_id,
               std::set<Uuid>& untrusted) {
  if (device_id == local_device_id || untrusted.contains(device_id)) return {};
  KW_TRY_ASSIGN(const std::vector<records::Operation> auths,
                logged_ops_of_type(ctx.sql, records::OpType::DeviceAuth));
  for (const records::Operation& auth : auths) {
    if (auth.device_id == device_id) {
      // Its own first operation (an empty DeviceAuth) founded the vault: admitted by no one.
      // Any other DeviceAuth of its own does not vouch for it.
      if (auth.encrypted_delta.empty()) return {};
      continue;
    }
    if (admitted_device(ctx, auth) == device_id) return {};
  }
  untrusted.insert(device_id);
  ctx.untrusted.push_back(device_id);
  KW_TRY_ASSIGN(const std::vector<records::Operation> ops, logged_ops_above(ctx.sql, device_id, 0));
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM devices WHERE device_id = ?1", device_id.to_string()));
  ctx.signers.erase(device_id);
  KW_TRY(take_back_ops(ctx, local_device_id, device_id, 0, /*as_revoked=*/false, untrusted));
  for (const records::Operation& op : ops) {
    KW_TRY(isolate_op(ctx.sql, op, "unknown device " + device_id.to_string(), ctx.clock));
  }
  return {};
}

Result<std::uint64_t> take_back_ops(ApplyContext& ctx, const Uuid& local_device_id, const Uuid& device_id,
                                    std::uint64_t cutoff_seq, bool as_revoked, std::set<Uuid>& untrusted) {
  if (device_id == local_device_id) return std::uint64_t{0};
  const std::string device = device_id.to_string();
  KW_TRY_ASSIGN(std::vector<records::Operation> taken, logged_ops_above(ctx.sql, device_id, cutoff_seq));
  // A revocation that stands above the cut-off (R11) stays; the rest leaves the log.
  std::vector<records::Operation> kept_out;
  for (records::Operation& op : taken) {
    bool stands = false;
    if (as_revoked && op.op_type == records::OpType::DeviceRevoke) {
      KW_TRY_ASSIGN(stands, revocation_stands(ctx.sql, op));
    }
    if (stands) continue;
    KW_TRY(unlog(ctx.sql, op));
    kept_out.push_back(std::move(op));
  }
  taken = std::move(kept_out);
  {
    KW_TRY_ASSIGN(store::Statement * stmt,
                  ctx.sql.get("DELETE FROM isolated_ops WHERE device_id = ?1 AND seq > ?2"));
    KW_TRY(stmt->bind_text(1, device));
    KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(cutoff_seq)));
    KW_TRY(stmt->run());
  }
  std::set<Uuid> entries;
  std::set<Uuid> agents;
  std::set<Uuid> policies;
  std::set<Uuid> revoked;
  std::vector<Uuid> admitted;
  for (const records::Operation& op : taken) {
    switch (op.op_type) {
      case records::OpType::AgentRegister:
      case records::OpType::AgentRevoke:
        if (const auto row = row_of(op)) agents.insert(*row);
        break;
      case records::OpType::PolicyUpdate:
        if (const auto row = row_of(op)) policies.insert(*row);
        break;
      case records::OpType::DeviceRevoke:
        if (op.entry_id) revoked.insert(*op.entry_id);
        break;
      case records::OpType::DeviceAuth:
        if (const auto target = admitted_device(ctx, op)) admitted.push_back(*target);
        break;
      default:
        if (!is_entry_op(op.op_type) || !op.entry_id) break;
        entries.insert(*op.entry_id);
        if (as_revoked && op.op_type == records::OpType::Delete) KW_TRY(queue_review_without_log(ctx, op));
        break;
    }
  }
  for (const Uuid& target : revoked) KW_TRY(recompute_revocation(ctx, target));
  for (const Uuid& target : admitted) KW_TRY(untrust(ctx, local_device_id, target, untrusted));
  for (const Uuid& agent : agents) KW_TRY(replay_row(ctx, agent, /*agent=*/true));
  for (const Uuid& policy : policies) KW_TRY(replay_row(ctx, policy, /*agent=*/false));
  std::optional<JoinBase> base;
  if (!entries.empty()) {
    KW_TRY_ASSIGN(base, load_join_base(ctx));
  }
  for (const Uuid& entry : entries) {
    KW_TRY_ASSIGN(const std::optional<LocalMarks> present, read_local_marks(ctx.sql, entry));
    if (present) {
      KW_TRY(rebuild_entry(ctx, entry, base));
      continue;
    }
    // A row purged here while a deletion now taken back was logged: the remaining operations
    // decide it again, as on a device that never purged it (the purge mark goes with it).
    KW_TRY_ASSIGN(store::Statement * unmark, ctx.sql.get("DELETE FROM vault_meta WHERE key = ?1"));
    KW_TRY(unmark->bind_text(1, std::string(kPurgedEntryMetaPrefix) + entry.to_string()));
    KW_TRY(unmark->run());
    if (ctx.sql.db().changes() > 0) KW_TRY(rebuild_entry(ctx, entry, base));
  }
  return static_cast<std::uint64_t>(taken.size());
}

using StampKey = std::pair<std::uint64_t, std::uint32_t>;  // wall time, logical counter

bool is_unlogged_stamp(const std::map<Uuid, std::set<StampKey>>& logged, const crdt::Hlc& stamp) {
  const auto author = logged.find(stamp.device_id);
  return author == logged.end() || !author->second.contains(StampKey{stamp.wall_time, stamp.logical});
}

// Whether a logged Delete, or a DeleteReview that approves one, of `entry_id` falls in the
// millisecond `deleted_at` (where rule 3 of the entry handlers puts the row's deleted_at).
Result<bool> deletion_logged_at(store::StatementCache& sql, const std::string& entry_id,
                                std::uint64_t deleted_at) {
  KW_TRY_ASSIGN(store::Statement * stmt,
                sql.get("SELECT op_type, field_key FROM op_log WHERE entry_id = ?1 AND op_type IN (2, 9) AND "
                        "hlc_wall = ?2"));
  KW_TRY(stmt->bind_text(1, entry_id));
  KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(deleted_at)));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) return false;
    if (stmt->column_int64(0) == records::op_type_code(records::OpType::Delete)) return true;
    std::optional<std::string> field_key;
    if (!stmt->column_is_null(1)) {
      KW_TRY_ASSIGN(field_key, store::read_text_column(*stmt, 1, "op_log.field_key"));
    }
    if (approves_deletion(field_key)) return true;
  }
}

// A snapshot brings the effects of operations without the operations themselves, and a row's
// stamps are only its signer's word about who made them. When the operations behind them are
// of `authors`, now refused here (above a cut-off, or of a device that is unknown again), they
// never come, and the rows keep what they did unless they are made again from the log; and a
// row stamped as any device whose operation no log here holds may be a signer's word that
// goes with that signer (a device that took rows in from a snapshot before it took them only
// from operations). These are the entries whose row stamp or a field's stamp is one that no
// logged operation of its device carries, nor the join base (R10) while it serves (a base
// that does not serve still vouches for the devices other than `authors`), and the entries
// that stand deleted without a logged deletion in their deleted_at millisecond (a deletion
// leaves no stamp on the row, so its author is unknown). Rebuilding one whose missing
// operations belong to a trusted device loses nothing: those operations are not logged here,
// so they still come and apply.
Status rebuild_rows_beyond_the_log(ApplyContext& ctx, const std::set<Uuid>& authors) {
  KW_TRY_ASSIGN(std::optional<JoinBase> kept_base, load_join_base(ctx, /*even_refused=*/true));
  std::optional<JoinBase> base;
  if (kept_base && kept_base->serves) base = std::move(kept_base);
  const JoinBase* evidence = base ? &*base : (kept_base ? &*kept_base : nullptr);
  std::map<Uuid, std::set<StampKey>> logged;
  {
    KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get(kOpLogSelect + "WHERE op_type IN (0, 1, 2, 9)"));
    KW_TRY_ASSIGN(const std::vector<records::Operation> ops, read_ops(*stmt));
    for (const records::Operation& op : ops) {
      logged[op.device_id].emplace(op.hlc.wall_time, op.hlc.logical);
      if (op.op_type != records::OpType::Create) continue;
      // A Create stamps its fields apart from itself (a tick earlier, or as a restore keeps them).
      KW_TRY_ASSIGN(const crypto::SecretBytes plain, open_remote_sealed(ctx, op.encrypted_delta, {}));
      KW_TRY_ASSIGN(const records::EntryContent content, records::decode_entry_content(plain.span()));
      for (const auto& [name, field] : content.fields) {
        logged[field.hlc.device_id].emplace(field.hlc.wall_time, field.hlc.logical);
      }
    }
  }

  // What the base rows carry counts as logged (R10): a serving base holds nothing refused now.
  if (evidence != nullptr) {
    const auto vouched = [&](const Uuid& device) { return evidence->serves || !authors.contains(device); };
    for (const auto& [id, row] : evidence->entries) {
      const auto stamp_device = Uuid::parse(row.entry.hlc_device);
      if (stamp_device && vouched(*stamp_device)) {
        logged[*stamp_device].emplace(static_cast<std::uint64_t>(row.entry.hlc_wall),
                                      static_cast<std::uint32_t>(row.entry.hlc_logical));
      }
      for (const auto& [name, field] : row.content.fields) {
        if (vouched(field.hlc.device_id)) {
          logged[field.hlc.device_id].emplace(field.hlc.wall_time, field.hlc.logical);
        }
      }
    }
  }
  const auto base_deleted_at = [&](const Uuid& id, std::uint64_t deleted_at) {
    if (!base) return false;
    const auto found = base->entries.find(id.to_string());
    return found != base->entries.end() && found->second.entry.deleted &&
           found->second.entry.deleted_at == static_cast<std::int64_t>(deleted_at);
  };

  std::vector<Uuid> ids;
  {
    KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get("SELECT id FROM entries ORDER BY id"));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt->step());
      if (!row) break;
      KW_TRY_ASSIGN(const std::string id_text, store::read_text_column(*stmt, 0, "entries.id"));
      if (const auto id = Uuid::parse(id_text)) ids.push_back(*id);
    }
  }
  std::vector<Uuid> stale;
  for (const Uuid& id : ids) {
    KW_TRY_ASSIGN(const std::optional<EntryRow> row, query_entry_row(ctx.sql, id));
    if (!row) continue;
    bool beyond = row->stamp_device_valid && is_unlogged_stamp(logged, row->stamp);
    if (!beyond && row->deleted && !base_deleted_at(id, row->deleted_at)) {
      KW_TRY_ASSIGN(const bool explained, deletion_logged_at(ctx.sql, id.to_string(), row->deleted_at));
      beyond = !explained;
    }
    if (!beyond) {
      KW_TRY_ASSIGN(const crypto::SecretBytes plain, open_remote_sealed(ctx, row->encrypted_blob, {}));
      KW_TRY_ASSIGN(const records::EntryContent content, records::decode_entry_content(plain.span()));
      beyond = std::any_of(content.fields.begin(), content.fields.end(),
                           [&](const auto& field) { return is_unlogged_stamp(logged, field.second.hlc); });
    }
    if (beyond) stale.push_back(id);
  }
  for (const Uuid& entry : stale) KW_TRY(rebuild_entry(ctx, entry, base));
  return {};
}

}  // namespace

Status recompute_revocation_from_log(ApplyContext& ctx, const Uuid& device_id) {
  return recompute_revocation(ctx, device_id);
}

Result<std::uint64_t> take_back_beyond_cutoff(ApplyContext& ctx, const Uuid& local_device_id,
                                              const Uuid& device_id, std::uint64_t cutoff_seq) {
  if (device_id == local_device_id) return std::uint64_t{0};
  std::set<Uuid> untrusted;
  KW_TRY_ASSIGN(const std::uint64_t taken,
                take_back_ops(ctx, local_device_id, device_id, cutoff_seq, /*as_revoked=*/true, untrusted));
  std::set<Uuid> authors = untrusted;
  authors.insert(device_id);
  KW_TRY(rebuild_rows_beyond_the_log(ctx, authors));
  return taken;
}

}  // namespace kitewharf::sync
