#pragma once
// The handlers of remote DeviceAuth and DeviceRevoke operations: who may sign operations of
// this vault. The engine (engine.h) calls them after its checks, inside the batch's
// transaction; each decides a rejection before its first write, and every accepted operation
// is recorded in op_log together with its row changes (all or nothing, engine.h I2).
//
// DeviceAuth (payload: DeviceAuthPayload JSON sealed under the vault key with empty
// associated data in `encrypted_delta`), in order:
//   1. empty `encrypted_delta`: only logged                                -> Applied
//   2. does not open, or is no DeviceAuthPayload  -> Rejected "invalid device auth payload"
//   3. a key that is not 32 bytes       -> Rejected "invalid device auth payload key length"
//   4. keys a device could be impersonated with (crypto::check_device_public_keys)
//                            -> Rejected "device {id} has an unusable signing key" (or
//                               "... exchange key")
//   5. entry_id present and not the payload's device_id
//                  -> Rejected "device auth target mismatch (entry_id != payload.device_id)"
//   6. known and revoked: only logged, never re-admitted                    -> Superseded
//   7. known and active with other keys
//                  -> Rejected "device auth key overwrite forbidden for active device"
//      same keys: last_seen raised to the payload's last_seen (else the operation's wall
//      time) when that is later; it never goes back                         -> Applied
//   8. unknown: inserted active (name_enc NULL), last_seen as in 7          -> Applied
//   After 7 (same keys) and 8 the device's signing key joins the batch's signer map, so its
//   own operations later in the batch verify.
//
// DeviceRevoke (`entry_id` names the device): a `field_key` that begins, after white space,
// with "{" must be one JSON value (nesting up to 127 levels, nothing but white space after
// it), else Rejected "invalid device revoke payload"; its value is not used. A revocation of
// its own author -> Rejected "device {id} cannot revoke itself" (revocation.h, R16). Otherwise
// the device row (if any) is marked revoked and the operation logged -> Applied; its effective revocation (R17)
// is recorded, and when it answers the target's revocation of its author, the author's
// revocation is made again from the log and the pair goes to `ctx.mutual`. The batch's signer
// map is left alone: the engine's revocation check refuses the device's later operations.
//
// Errors (the batch stops): Database.

#include <optional>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/sync/apply_types.h"
#include "core/sync/revocation_commit.h"

namespace kitewharf::sync {

[[nodiscard]] Result<OpApplyResult> apply_device_auth_op(ApplyContext& ctx, const records::Operation& op);
[[nodiscard]] Result<OpApplyResult> apply_device_revoke_op(ApplyContext& ctx, const records::Operation& op);

// The device a DeviceAuth operation admits: its payload's device_id, when the payload opens
// and reads (none for an empty or unreadable payload).
[[nodiscard]] std::optional<Uuid> admitted_device(const ApplyContext& ctx, const records::Operation& op);

// The keys a remote payload may be sealed under in this batch.
[[nodiscard]] PayloadKeys payload_keys(const ApplyContext& ctx);

// Puts both handlers into their slots.
void register_device_handlers(HandlerTable& table);

}  // namespace kitewharf::sync
