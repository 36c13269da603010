/*
 * Applies a remote policy update to its `policies` row and records the operation in the log. The
 * payload is opened, parsed and sealed again before that row is read or written, so a bad payload
 * fails with nothing stored. The handler then reads the row's updated_at and the stamps already
 * logged for the id, and from the two picks an insert, a new config, an older name or no change to
 * the row. The engine reaches it through the table that the registration function fills.
 */
#include "core/sync/policy_handler.h"

#include <optional>
#include <string>

#include "core/agent/policy_config.h"
#include "core/store/typed_column.h"
#include "core/sync/agent_handlers.h"
#include "core/sync/logged_stamps.h"
#include "core/sync/op_log_rows.h"

namespace kitewharf::sync {
namespace {

// updated_at of a policy row; none without a row (a NULL counts as 0).
Result<std::optional<std::int64_t>> query_policy_updated_at(ApplyContext& ctx, const Uuid& policy_id) {
  KW_TRY_ASSIGN(store::Statement * stmt, ctx.sql.get("SELECT updated_at FROM policies WHERE policy_id = ?1"));
  KW_TRY(stmt->bind_text(1, policy_id.to_string()));
  KW_TRY_ASSIGN(const bool found, stmt->step());
  if (!found) return std::optional<std::int64_t>{};
  KW_TRY_ASSIGN(const std::optional<std::int64_t> updated_at,
                store::read_optional_int_column(*stmt, 0, "policies.updated_at"));
  // Zero rather than none keeps a row with a NULL time on the update path; none would lead to an
  // insert of an id that exists.
  return std::optional<std::int64_t>(updated_at.value_or(0));
}

}  // namespace

Result<OpApplyResult> apply_policy_update_op(ApplyContext& ctx, const records::Operation& op) {
  KW_TRY_ASSIGN(const nlohmann::json payload,
                open_json_payload(ctx, op.encrypted_delta, "policy update payload"));
  const Uuid policy_id = op.entry_id ? *op.entry_id : derived_row_id(op);
  std::string name = "default";
  const nlohmann::json* config_value = nullptr;
  if (payload.is_object()) {
    if (const auto found = payload.find("name"); found != payload.end() && found->is_string()) {
      name = found->get<std::string>();
    }
    // Points into `payload`, which therefore has to outlive it. A member that is present but null
    // is still found, so it passes the missing check and is refused by the config reader instead.
    if (const auto found = payload.find("config"); found != payload.end()) config_value = &*found;
  }
  if (config_value == nullptr)
    return fail(VaultError::serialization("policy update payload missing `config`"));
  auto config = agent::policy_config_from_json_value(*config_value);
  if (!config) return fail(VaultError::serialization("policy update payload config: " + config.error()));
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> sealed,
                agent::seal_policy_config(ctx.vault_key, *config, ctx.random));

  const auto wall = static_cast<std::int64_t>(op.hlc.wall_time);
  const std::string id_text = policy_id.to_string();
  KW_TRY_ASSIGN(const std::optional<std::int64_t> updated_at, query_policy_updated_at(ctx, policy_id));
  // Read before log_applied_op adds this operation: otherwise its own stamp would count as logged,
  // both strict comparisons below would fail and an existing row would never change.
  KW_TRY_ASSIGN(const LoggedStamps logged,
                query_logged_stamps(ctx.sql, records::OpType::PolicyUpdate, policy_id));
  OpApplyResult result = OpApplyResult::applied();
  if (!updated_at) {
    KW_TRY_ASSIGN(store::Statement * insert,
                  ctx.sql.get("INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?4)"));
    KW_TRY(insert->bind_text(1, id_text));
    KW_TRY(insert->bind_text(2, name));
    KW_TRY(insert->bind_blob(3, sealed));
    KW_TRY(insert->bind_int64(4, wall));
    KW_TRY(insert->run());
  } else {
    // Without logged stamps only wall times can be compared, and a tie goes to the operation:
    // updated_at 200 and wall 200 replaces the config. Against a logged stamp the comparison is
    // strict, so the same stamp again changes nothing.
    const bool newest = logged.newest ? op.hlc > *logged.newest : wall >= *updated_at;
    const bool oldest = logged.oldest && op.hlc < *logged.oldest;
    if (newest) {
      KW_TRY_ASSIGN(store::Statement * update,
                    ctx.sql.get("UPDATE policies SET config_enc = ?2, updated_at = ?3 WHERE policy_id = ?1"));
      KW_TRY(update->bind_text(1, id_text));
      KW_TRY(update->bind_blob(2, sealed));
      KW_TRY(update->bind_int64(3, wall));
      KW_TRY(update->run());
    }
    if (oldest) {
      KW_TRY_ASSIGN(store::Statement * rename,
                    ctx.sql.get("UPDATE policies SET name = ?2, created_at = ?3 WHERE policy_id = ?1"));
      KW_TRY(rename->bind_text(1, id_text));
      KW_TRY(rename->bind_text(2, name));
      KW_TRY(rename->bind_int64(3, wall));
      KW_TRY(rename->run());
    }
    if (!newest && !oldest) result = OpApplyResult::superseded();
  }
  // A superseded operation is logged as well, since its stamp takes part in later comparisons.
  KW_TRY(log_applied_op(ctx.sql, op));
  return result;
}

void register_policy_handler(HandlerTable& table) {
  table.set(records::OpType::PolicyUpdate, &apply_policy_update_op);
}

}  // namespace kitewharf::sync
