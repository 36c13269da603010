#pragma once
// The handlers of remote AgentRegister and AgentRevoke operations. The engine (engine.h)
// calls them after its checks, inside the batch's transaction; every accepted operation is
// logged together with its row changes (all or nothing, engine.h I2).
//
// An agent's row is a function of the set of its operations, whatever order they arrive in
// (stamps compared as crdt::Hlc, the logged ones found through logged_stamps.h):
//   - content (name_enc, agent_type, policy_id, created_by, created_at) comes from the
//     newest AgentRegister;
//   - status is 'revoked' when the newest AgentRevoke is newer than the newest AgentRegister,
//     else 'active'. A row that is revoked without any logged AgentRevoke (a snapshot or
//     restore brought it) stays revoked: a register is never proved newer than a revocation
//     it cannot see.
//
// AgentRegister (payload: a JSON object sealed under the vault key with empty associated
// data in `encrypted_delta`, optional text members "name", "agent_type", "policy_id"):
//   agent id = entry_id, or derived_row_id(op) without one; name = "name" if a string, else
//   "unknown"; agent_type = "agent_type" if a string, else "mcp"; policy_id = "policy_id" if a
//   string, else "". Older than the newest logged register: only logged -> Superseded.
//   Otherwise the row is written ("INSERT OR REPLACE INTO agents ...") with the name sealed
//   by agent::seal_agent_name, created_by = the author, created_at = the stamp's wall time,
//   and the status of the rule above -> Applied.
// AgentRevoke (`entry_id` names the agent; none: only logged -> Applied): every session of
//   the agent that would outlive the stamp's wall time T ends at T ("UPDATE agent_sessions
//   SET expires_at = ?1 WHERE agent_id = ?2 AND expires_at > ?1"). Older than the newest
//   logged register: the status stays -> Superseded; else status = 'revoked' -> Applied.
//
// Errors (the batch stops): WrongPasswordOrTampered when the register payload does not open;
// Serialization "agent register payload: {}" when it is not one JSON value (nesting up to
// 127, nothing but white space after it); EncryptionFailed from sealing; Database.
// Secrets: the opened payload is held in a wiped buffer; the vault key is only borrowed.

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/sync/apply_types.h"

namespace kitewharf::sync {

[[nodiscard]] Result<OpApplyResult> apply_agent_register_op(ApplyContext& ctx, const records::Operation& op);
[[nodiscard]] Result<OpApplyResult> apply_agent_revoke_op(ApplyContext& ctx, const records::Operation& op);

// Reads a sealed JSON payload of an agent or policy operation: opens `sealed` under the
// vault key (empty associated data) and parses it as one JSON value (nesting up to 127,
// nothing but white space after it; a repeated key keeps its last value). A parse failure is
// Serialization "{context}: {reader's description}".
[[nodiscard]] Result<nlohmann::json> open_json_payload(ApplyContext& ctx,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::string_view context);

void register_agent_handlers(HandlerTable& table);

}  // namespace kitewharf::sync
