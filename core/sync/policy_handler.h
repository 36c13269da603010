#pragma once
// The handler of a remote PolicyUpdate operation. Called by the engine (engine.h) inside the
// batch's transaction; the row and its op_log row are written together (engine.h I2).
//
// Payload: a JSON object sealed under the vault key with empty associated data in
// `encrypted_delta`, with an optional text member "name" ("default" otherwise) and a required
// member "config" (a PolicyConfig, agent/policy_config.h). The policy id is the operation's
// entry_id, or derived_row_id(op) without one.
//
// A policy row ends the same whatever order its updates arrive in (stamps compared as
// crdt::Hlc against the logged updates of the id, logged_stamps.h):
//   - config_enc (the config in canonical form, sealed) and updated_at come from the newest
//     update;
//   - name and created_at from the oldest, the one that created the policy: a later update
//     never renames it.
// So: no row yet -> inserted (both times = the stamp's wall time) -> Applied; newer than
// every logged update -> new config_enc and updated_at -> Applied; older than every logged
// one -> its name and created_at -> Applied; in between -> only logged -> Superseded. A row
// that exists without any logged update (a snapshot or restore brought it) keeps its name
// and takes the config of an update at least as new as its updated_at.
//
// Errors (the batch stops): WrongPasswordOrTampered when the payload does not open;
// Serialization "policy update payload: {}" (not one JSON value), "policy update payload
// missing `config`", "policy update payload config: {}" (the policy reader's message);
// EncryptionFailed from sealing; Database.

#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/sync/apply_types.h"

namespace kitewharf::sync {

[[nodiscard]] Result<OpApplyResult> apply_policy_update_op(ApplyContext& ctx, const records::Operation& op);

void register_policy_handler(HandlerTable& table);

}  // namespace kitewharf::sync
