#pragma once
// The handler of a remote RekeyComplete operation: another device finished a vault-key
// rotation, and this device keeps what it needs to follow in vault_meta until its next
// unlock, which completes the rotation here. Called by the engine (engine.h) inside the
// batch's transaction; a rejection writes nothing.
//
// `field_key`:
//   none                                   only logged                           -> Applied
//   an unsigned decimal (optional "+", 64 bits; the older epoch-only form)
//                                          rekey_epoch = that number             -> Applied
//   otherwise a RekeyCompleteFieldPayload  (op_payloads.h)
//     not readable                         -> Rejected "invalid rekey complete payload"
//     wrapped_new_vault_key does not open under the current vault key with associated data
//     kRekeyWrapLabel, but opens under one of the batch's fallback keys to the vault key or
//     another fallback key (an announcement of a key this device already holds)
//                                          only logged                           -> Applied
//     it opens under none of them          -> Rejected "invalid rekey wrapped key payload"
//     it opens to other than 32 bytes, or recovery_wrapped_vk is empty
//                                          -> Rejected "invalid rekey payload key material"
//     else rekey_epoch and rekey_pending_epoch = the epoch's decimal text,
//          rekey_pending_wrapped_new_vault_key and rekey_pending_recovery_wrapped_vk = the
//          bytes received, and the new key joins the batch's fallback keys
//          (apply_types.h) for the announcer's later operations              -> Applied
// Every value is written with "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1,
// ?2)", texts as TEXT and the wrapped keys as BLOB, and the operation is logged with them.
//
// Errors (the batch stops): Database. Secrets: the opened new vault key is never stored in
// clear; it lives in the batch's fallback keys (SecretBytes, zero-filled when the batch ends)
// or is zero-filled at once when the operation is rejected.

#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/sync/apply_types.h"

namespace kitewharf::sync {

[[nodiscard]] Result<OpApplyResult> apply_rekey_complete_op(ApplyContext& ctx, const records::Operation& op);

void register_rekey_handler(HandlerTable& table);

}  // namespace kitewharf::sync
