/*
 * Applies remote agent registrations and revocations to the agents and agent_sessions tables. Both
 * handlers compare the operation's stamp with those already logged for the same agent, change or
 * skip the agent row accordingly, and log the operation last. The log is how they cooperate: a
 * revocation that arrives first finds no row to change, but the register that follows finds its
 * stamp and writes the row as revoked.
 */
#include "core/sync/agent_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "core/agent/identity.h"
#include "core/crypto/seal.h"
#include "core/records/json_record_reader.h"
#include "core/store/typed_column.h"
#include "core/sync/logged_stamps.h"
#include "core/sync/op_log_rows.h"

namespace kitewharf::sync {
namespace {

// An empty string is still a string and is kept, so {"name":""} gives an empty name while
// {"name":7} gives the fallback. A payload that is valid JSON but no object, such as [], yields
// the fallback for every key.
std::string text_member(const nlohmann::json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

// The stored status of an agent row; none without a row.
Result<std::optional<std::string>> query_agent_status(ApplyContext& ctx, const Uuid& agent_id) {
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get("SELECT status FROM agents WHERE agent_id = ?1"));
  KW_TRY(stmt->bind_text(1, agent_id.to_string()));
  KW_TRY_ASSIGN(const bool found, stmt->step());
  if (!found) return std::optional<std::string>{};
  // A NULL status counts as active. It has to be caught here, since read_text_column would refuse
  // NULL as a type mismatch.
  if (stmt->column_is_null(0)) return std::optional<std::string>(std::string("active"));
  KW_TRY_ASSIGN(std::string status, store::read_text_column(*stmt, 0, "agents.status"));
  return std::optional<std::string>(std::move(status));
}

}  // namespace

Result<nlohmann::json> open_json_payload(ApplyContext& ctx, std::span<const std::uint8_t> sealed,
                                         std::string_view context) {
  KW_TRY_ASSIGN(const crypto::SecretBytes plain, open_remote_sealed(ctx, sealed, {}));
  // The view borrows the bytes of `plain`, which must therefore outlive the reader.
  const std::string_view text(reinterpret_cast<const char*>(plain.span().data()), plain.size());
  records::JsonReader reader =
      records::JsonReader::from_text(text, records::JsonReadOptions{records::kJsonPayloadMaxDepth});
  auto value = reader.read_any();
  if (!value)
    return fail(VaultError::serialization(std::string(context) + ": " + value.error().description()));
  // read_any takes a single value, so trailing content such as the second object in "{} {}" is
  // only caught here.
  if (auto end = reader.finish(); !end) {
    return fail(VaultError::serialization(std::string(context) + ": " + end.error().description()));
  }
  return std::move(*value);
}

Result<OpApplyResult> apply_agent_register_op(ApplyContext& ctx, const records::Operation& op) {
  // The payload is opened before any stamp is compared, so even a register that would be
  // superseded stops with an error when it cannot be read.
  KW_TRY_ASSIGN(const nlohmann::json payload,
                open_json_payload(ctx, op.encrypted_delta, "agent register payload"));
  const Uuid agent_id = op.entry_id ? *op.entry_id : derived_row_id(op);
  const std::string name = text_member(payload, "name", "unknown");
  const std::string agent_type = text_member(payload, "agent_type", "mcp");
  const std::string policy_id = text_member(payload, "policy_id", "");

  KW_TRY_ASSIGN(const LoggedStamps registers,
                query_logged_stamps(ctx.sql, records::OpType::AgentRegister, agent_id));
  if (registers.newest && *registers.newest > op.hlc) {
    KW_TRY(log_applied_op(ctx.sql, op));
    return OpApplyResult::superseded();
  }
  KW_TRY_ASSIGN(const LoggedStamps revokes,
                query_logged_stamps(ctx.sql, records::OpType::AgentRevoke, agent_id));
  bool revoked = false;
  // Once a revocation is logged, the stamps alone decide: with one at 200, a register at 100
  // writes 'revoked' and a register at 300 writes 'active'. The stored status is consulted only
  // when no revocation is logged.
  if (revokes.newest) {
    revoked = *revokes.newest > op.hlc;
  } else {
    // This has to be read before the INSERT OR REPLACE below, which discards the old row together
    // with its status.
    KW_TRY_ASSIGN(const std::optional<std::string> status, query_agent_status(ctx, agent_id));
    revoked = status && *status == "revoked";
  }

  KW_TRY_ASSIGN(const std::vector<std::uint8_t> name_enc,
                agent::seal_agent_name(ctx.vault_key, agent_id, name, ctx.random));
  // REPLACE swaps the whole row, so nothing of an earlier registration survives; whatever must
  // carry over, as the revoked status does, has to be bound again here.
  KW_TRY_ASSIGN(
      store::Statement * stmt,
      ctx.sql.get("INSERT OR REPLACE INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, "
                  "created_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  KW_TRY(stmt->bind_text(1, agent_id.to_string()));
  KW_TRY(stmt->bind_blob(2, name_enc));
  KW_TRY(stmt->bind_text(3, agent_type));
  KW_TRY(stmt->bind_text(4, policy_id));
  KW_TRY(stmt->bind_text(5, op.device_id.to_string()));
  KW_TRY(stmt->bind_int64(6, static_cast<std::int64_t>(op.hlc.wall_time)));
  KW_TRY(stmt->bind_text(7, revoked ? "revoked" : "active"));
  KW_TRY(stmt->run());
  KW_TRY(log_applied_op(ctx.sql, op));
  return OpApplyResult::applied();
}

Result<OpApplyResult> apply_agent_revoke_op(ApplyContext& ctx, const records::Operation& op) {
  if (!op.entry_id) {
    KW_TRY(log_applied_op(ctx.sql, op));
    return OpApplyResult::applied();
  }
  const std::string agent_id = op.entry_id->to_string();
  // The sessions are cut before the stamps are compared, so a superseded revocation shortens them
  // too. With a wall time of 1000, a session ending at 5000 now ends at 1000 and one ending at 999
  // is untouched. The condition keeps a revocation from ever extending a session.
  KW_TRY_ASSIGN(
      store::Statement * cut,
      ctx.sql.get("UPDATE agent_sessions SET expires_at = ?1 WHERE agent_id = ?2 AND expires_at > ?1"));
  KW_TRY(cut->bind_int64(1, static_cast<std::int64_t>(op.hlc.wall_time)));
  KW_TRY(cut->bind_text(2, agent_id));
  KW_TRY(cut->run());

  KW_TRY_ASSIGN(const LoggedStamps registers,
                query_logged_stamps(ctx.sql, records::OpType::AgentRegister, *op.entry_id));
  OpApplyResult result = OpApplyResult::applied();
  if (registers.newest && *registers.newest > op.hlc) {
    result = OpApplyResult::superseded();
  } else {
    // This matches no row when the registration has not arrived yet. The result is still Applied,
    // and the log entry below lets the later register see the revocation.
    KW_TRY_ASSIGN(store::Statement * update,
                  ctx.sql.get("UPDATE agents SET status = 'revoked' WHERE agent_id = ?1"));
    KW_TRY(update->bind_text(1, agent_id));
    KW_TRY(update->run());
  }
  KW_TRY(log_applied_op(ctx.sql, op));
  return result;
}

void register_agent_handlers(HandlerTable& table) {
  table.set(records::OpType::AgentRegister, &apply_agent_register_op);
  table.set(records::OpType::AgentRevoke, &apply_agent_revoke_op);
}

}  // namespace kitewharf::sync
