#include "core/sync/revocation.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/op_payloads.h"
#include "core/store/typed_column.h"
#include "core/sync/entry_handlers.h"
#include "core/sync/op_log_rows.h"
#include "core/sync/quarantine.h"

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

// The logged entry operations of one entry, Creates first, then the rest, each group by
// stamp (the order only has to be one that the handlers accept; their result does not
// depend on it).
Result<std::vector<records::Operation>> logged_entry_ops(store::StatementCache& sql, const Uuid& entry_id) {
  KW_TRY_ASSIGN(
      store::Statement * stmt,
      sql.get("SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
              "encrypted_delta, signature FROM op_log WHERE entry_id = ?1 AND op_type IN (0, 1, 2, 9) "
              "ORDER BY op_type <> 0, hlc_wall, hlc_logical, device_id"));
  KW_TRY(stmt->bind_text(1, entry_id.to_string()));
  std::vector<records::Operation> ops;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt->step());
    if (!row) break;
    KW_TRY_ASSIGN(records::Operation op, read_op_log_row(*stmt));
    ops.push_back(std::move(op));
  }
  return ops;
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

}  // namespace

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

std::string revocation_field_key(std::uint64_t cutoff_seq) {
  return records::write_device_revoke_payload(records::DeviceRevokePayload{cutoff_seq});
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

Status rebuild_entry_from_log(ApplyContext& ctx, const Uuid& entry_id) {
  const std::string id = entry_id.to_string();
  KW_TRY_ASSIGN(const std::optional<LocalMarks> marks, read_local_marks(ctx.sql, entry_id));
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM entries WHERE id = ?1", id));
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM conflict_history WHERE entry_id = ?1", id));
  KW_TRY(run_with_text(ctx.sql, "DELETE FROM isolated_ops WHERE reason = ?1",
                       std::string(kAwaitingEntryReason) + id));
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

Result<std::uint64_t> take_back_beyond_cutoff(ApplyContext& ctx, const Uuid& local_device_id,
                                              const Uuid& device_id, std::uint64_t cutoff_seq) {
  if (device_id == local_device_id) return std::uint64_t{0};
  const std::string device = device_id.to_string();
  std::vector<records::Operation> taken;
  {
    KW_TRY_ASSIGN(
        store::Statement * stmt,
        ctx.sql.get("SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, "
                    "field_key, encrypted_delta, signature FROM op_log WHERE device_id = ?1 AND seq > ?2"));
    KW_TRY(stmt->bind_text(1, device));
    KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(cutoff_seq)));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt->step());
      if (!row) break;
      KW_TRY_ASSIGN(records::Operation op, read_op_log_row(*stmt));
      taken.push_back(std::move(op));
    }
  }
  for (const char* statement : {"DELETE FROM op_log WHERE device_id = ?1 AND seq > ?2",
                                "DELETE FROM isolated_ops WHERE device_id = ?1 AND seq > ?2"}) {
    KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get(statement));
    KW_TRY(stmt->bind_text(1, device));
    KW_TRY(stmt->bind_int64(2, static_cast<std::int64_t>(cutoff_seq)));
    KW_TRY(stmt->run());
  }
  std::set<Uuid> entries;
  for (const records::Operation& op : taken) {
    if (!is_entry_op(op.op_type) || !op.entry_id) continue;
    entries.insert(*op.entry_id);
    if (op.op_type == records::OpType::Delete) KW_TRY(queue_review_without_log(ctx, op));
  }
  for (const Uuid& entry : entries) {
    KW_TRY_ASSIGN(const std::optional<LocalMarks> present, read_local_marks(ctx.sql, entry));
    if (present) {
      KW_TRY(rebuild_entry_from_log(ctx, entry));
      continue;
    }
    // A row purged here while a deletion now taken back was logged: the remaining operations
    // decide it again, as on a device that never purged it (the purge mark goes with it).
    KW_TRY_ASSIGN(store::Statement * unmark, ctx.sql.get("DELETE FROM vault_meta WHERE key = ?1"));
    KW_TRY(unmark->bind_text(1, std::string(kPurgedEntryMetaPrefix) + entry.to_string()));
    KW_TRY(unmark->run());
    if (ctx.sql.db().changes() > 0) KW_TRY(rebuild_entry_from_log(ctx, entry));
  }
  return static_cast<std::uint64_t>(taken.size());
}

}  // namespace kitewharf::sync
