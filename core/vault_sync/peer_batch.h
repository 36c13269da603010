#pragma once
// `apply_peer_op_batch`: the vault's one door for operations that arrive from another device,
// whatever carried them (relay pull or peer-to-peer exchange).
//
// Steps, in order; the first failure ends the call:
//   1. declared coverage: a non-empty batch with an empty sender vector fails with
//      Serialization "missing peer version vector for non-empty op batch"; an operation whose
//      seq is above the sender's declared counter for its author fails with Serialization
//      "peer version vector under-reports device {id}: declared {n}, op seq {seq}".
//   2. touched set: the author of every operation above its watermark, plus the partner of
//      a "p2p:" channel (transport.h).
//   3. rollback check against the watermarks (RollbackDetected).
//   4. own operations (non-empty batch, own_ops.h): what the batch shows of this device's
//      own id compared with its log; a log that ends below what others hold has its own
//      operations from the first unconfirmed seq set aside, and the engine takes back own
//      operations above the log's end (engine.h `own_logged`).
//   5. apply (a non-empty batch, or an empty one while an operation waits in the quarantine
//      for this device's clock, which may be due now): local version vector, active signers,
//      the vault key unmasked into a wiped copy for the call, with the keys that remote
//      payloads may be sealed under besides it (payload_fallback_keys, core/vault/rotation.h),
//      `apply_remote_ops`.
//      Forked operations it refused (core/sync/revocation_commit.h, R14) give one line on the
//      diagnostics stream, at most one a minute: "[Kitewharf] refused {n} forked operation(s):
//      another operation is held or named there (fork of device {id} at seq {seq})" (the
//      time of the last one in vault_meta "fork_report_ms", wall-clock milliseconds).
//      Two devices found revoking each other (core/sync/revocation.h, R17) give one line, once
//      per pair on this device: "[Kitewharf] devices {id} and {id} revoked each other: both
//      stay revoked, and what each did before its revocation of the other is kept".
//      The revoked hold (core/vault/local_write.h) is made again from what the batch left:
//      set when it revoked this device, lifted when it took that revocation back.
//   6. own operations set aside are settled (own_ops.h): issued again above what others
//      hold once the log reaches it, and the write hold lifted.
//   7. the own sequence counter is raised to the highest own seq in op_log.
//   8. 10 or more applied operations make a fresh local checkpoint (its failure is ignored).
//   9. watermarks of the touched set on the channel.
//
// Watermarks record what this device verified, not what a sender claims: a device's row is
// raised to its declared counter capped at the local version vector's counter after the
// batch (which only applied or superseded operations raise). A sender that declares an
// inflated counter, or sends junk operations with high seqs, therefore cannot lift a
// watermark above what was really stored here - otherwise every later honest sender would
// be refused as a rollback for good.
//
// With `check_partner` false the partner of the channel is left out of the touched set: for a
// batch of this device's own operations alone (copies verified under its own key, the only
// evidence of what its folder lost), whose sender may have been put back from a copy as well
// and declares its own counter below what this device saw of it. Without that, two devices
// whose folders were both put back would refuse each other's batches for good, and neither
// would ever be shown what it lost.
//
// Errors: those above, Database, and apply_remote_ops' own. Threads: the vault's holder
// (session lock). Secrets: the clear vault key and the fallback keys live only inside step 4.

#include <span>
#include <string_view>

#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/sync/apply_types.h"
#include "core/sync/engine.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

inline constexpr std::uint64_t kBatchCheckpointThreshold = 10;

[[nodiscard]] Result<sync::ApplyOutcome> apply_peer_op_batch(vault::Vault& vault,
                                                             std::span<const records::Operation> ops,
                                                             const crdt::VersionVector& declared,
                                                             std::string_view channel,
                                                             bool check_partner = true);

}  // namespace kitewharf::vault_sync
