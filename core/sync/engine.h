#pragma once
// Applying a batch of operations that other devices made (`apply_remote_ops`): the one place
// where bytes from another device first meet this device's database.
//
// Design
//   Before the batch: every device with an operation quarantined for clock drift has its
//   quarantined successor run through step 13's release, so that such an operation is taken
//   in once the clock gets there even when no batch brings it again (its author may have lost
//   it, a folder put back from a copy, and this quarantine may hold its only copy).
//   Per operation, in batch order:
//     1. own          device_id is this device's, seq <= own_logged      -> Duplicate
//     2. logged       op_log holds (device_id, seq)                     -> Duplicate
//     3. signer       device_id not in the batch's signer map -> quarantined "unknown device {id}"
//                     (its DeviceAuth may come later)                   -> Rejected "isolated: ..."
//     4. signature    verify_operation with that key fails              -> Rejected "invalid signature"
//     5. stamp        hlc.device_id differs from device_id              -> Rejected "clock stamp of
//                     another device: {stamp id} in an operation of {id}" (op_log keeps one
//                     device id per row, so such a stamp could never be stored or passed on)
//     6. sequence     seq <= the local version vector's counter (known) -> Duplicate
//     7. causal gap   seq > known + 1 -> quarantined "causal gap: expected seq <= {known+1}
//                     for device {id}, got {seq}"                       -> Rejected "isolated: ..."
//     8. drift        hlc.wall_time > now + 300,000 ms -> quarantined "clock drift: op wall_time
//                     {w} > local {now} + max_drift"                    -> Rejected "isolated: ..."
//                     (not for this device's own operations: its own stamps are its floor)
//     9. receive      the device clock takes hlc_receive's new stamp (an own operation's stamp
//                     itself when it is larger)
//    10. revoked      author revoked: a Delete becomes a pending review (its outcome), any
//                     other kind                                        -> Rejected "device {id} is revoked"
//    11. tracking id  op_log already holds the tracking id (under another device and seq: the
//                     tracking id is not signed, so a copy may carry any) -> Rejected "tracking id
//                     {t} is already logged for device {d} seq {s}"
//    12. dispatch     the handler of its type (HandlerTable); its result is the outcome; an
//                     empty slot -> Rejected "no handler for {type} operations"
//    13. accounting   Applied / Superseded raise the version vector's counter to seq; then the
//                     device's quarantined successor (seq = counter + 1), if any, is taken out
//                     of isolated_ops and run through steps 1-13 again (and so on down the
//                     chain); the quarantined copies at the counter are stale and dropped.
//                     Before the batch's first operation the same is done for every known
//                     device, so that what waited for the clock and is due now runs.
//   After a batch that quarantined an operation: stale copies go, and what waits, of all
//   authors together, is cut to the bounds of quarantine.h, the rows dropped counted in
//   `unknown_dropped` (unknown devices) and `waiting_dropped` (known ones). No step reads the
//   quarantine beyond the rows at one device's next seq, so a batch's work does not grow
//   with what waits, except in that trim.
//   Invariants
//     I1. Transactions: the batch runs in one BEGIN IMMEDIATE transaction, committed at its
//         end (one commit per batch, not per operation: each commit waits for the disk).
//     I2. A VaultError (a query, a quarantine write, a handler) stops the batch, and the
//         operations before the failing one stay while the failing one leaves nothing: the
//         whole transaction is discarded (the failing handler may have written part of its
//         rows), the caller's version vector is put back, and the operations before it are
//         applied once more in a new transaction and committed; then the error is returned.
//         Should that second run or a COMMIT fail, nothing of the batch remains and the
//         version vector is as it was at the start. So the version vector always describes
//         what is stored, and a handler commits all its rows - op_log row included - or none.
//     I3. Only Applied and Superseded raise the version vector; rejections and duplicates never
//         do, so after a refused operation the device's later operations are quarantined as
//         causal gaps until the missing one arrives and releases them.
//     I4. The signer map is the caller's map copied at the start; handlers may add to the
//         copy (a device authorized earlier in the batch signs later operations of it).
//     I5. Nothing is read from the database for this device's own operations up to
//         `own_logged` (ApplyServices).
//
// Errors: any `VaultError` of steps 2-13 (Database, the handlers' InvalidHeader,
// Serialization, WrongPasswordOrTampered, EncryptionFailed). Untrusted input is never an
// error: it is a rejection. Thread-compatible: the caller holds the session lock and with it
// the connection for the whole call. A batch of 64 or more operations to check has their
// signatures (step 4) verified ahead on up to four threads of its own, joined before any
// operation is dispatched; only the connection's thread touches the database. Secrets: `vault_key` is the
// clear vault key, borrowed for the call (the caller wipes it); it goes only to the handlers.

#include <cstdint>
#include <limits>
#include <span>

#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/hlc.h"
#include "core/crdt/vv.h"
#include "core/crypto/secret.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/sync/apply_types.h"
#include "core/sync/signed_op.h"

namespace kitewharf::sync {

// The handlers every batch uses unless told otherwise: entry_handlers.h, device_handlers.h,
// agent_handlers.h, policy_handler.h and rekey_handler.h.
[[nodiscard]] const HandlerTable& default_handlers();

// Where a batch takes the current time (drift check, quarantine times) and its randomness
// (nonces, row ids) from. Both must outlive the call.
// `fallback_keys`: the keys besides the vault key that remote payloads may be sealed under
// (apply_types.h); must outlive the call too.
// `own_logged`: this device's own operations up to this seq are duplicates (step 1); those
// above it go through every check like another device's (they come back from others after
// this device's folder was put back from a copy, signed by its own key).
struct ApplyServices {
  const Clock* clock = &system_clock();
  RandomSource* random = &os_random();
  std::span<const crypto::SecretBytes> fallback_keys{};
  std::uint64_t own_logged = std::numeric_limits<std::uint64_t>::max();
};

// Applies `ops` in order (Design above). `signers`: device id -> verifying key of every device
// that is not revoked at the start of the batch. `local_vv` (raised in place) and
// `device_clock` (advanced in place) are the caller's. Gives the batch's outcome.
[[nodiscard]] Result<ApplyOutcome> apply_remote_ops(
    store::Database& db, std::span<const std::uint8_t, 32> vault_key, const Uuid& local_device_id,
    std::span<const records::Operation> ops, const SignerMap& signers, crdt::VersionVector& local_vv,
    crdt::Hlc& device_clock, const ApplyServices& services = {},
    const HandlerTable& handlers = default_handlers());

}  // namespace kitewharf::sync
