#pragma once
// Applying what one relay pull returned, in two parts: the vault's own records under the
// session lock (`apply_relay_pull_records`), then the approval folders without it
// (`merge_pulled_approvals`, whose marks the caller remembers under the lock again), so that
// no command of the session waits for folders that other writers can fill or lock.
// `apply_relay_pull_response` does all three in one go.
//
// Whoever holds the relay token - a device revoked long ago included - can store records on
// the relay that no device signed, and the relay keeps them and serves them with every pull.
// So no single pulled item ends the pull: an item that does not decode or verify, or an
// operation filed under another device or seq than its own, is passed over and counted, and
// the rest is applied. Nor does a bound: what the pull and its backfill left on the relay at
// their bounds (relay_client.h `PullCuts`) is counted, what came is applied, and later runs
// take the rest.
//
// The vault's part, in a fixed order:
//   1. approvals   those whose signer may sign them (an active device, or a revoked one for
//                  what it signed before its revocation: envelope_signers.h) verified one
//                  by one and kept for the merge into the approval store; one that does not
//                  read or verify is counted in `refused_envelopes`; the others are set
//                  aside for 7
//   2. audits      the same, imported into the audit log; set aside for 8
//   3. checkpoints every pulled checkpoint decoded (one that does not decode is counted in
//                  `undecodable_checkpoints` and passed over),
//                  ordered by author id bytes, then timestamp (stable), imported in that
//                  order (older than the author's newest and inactive authors are skipped).
//                  A checkpoint that the author's stored chain refuses (it does not link to
//                  the newest stored one, rolls back, conflicts, or its signature fails) is
//                  set aside, and so are the later ones of that author that build on it: a
//                  relay that misses a link of a chain must not stop the operations of every
//                  later pull. Database errors end the call.
//   4. judgement   each author's newest pulled checkpoint (highest timestamp, the first in
//                  order on a tie), this device's own excepted, is judged against the own
//                  newest checkpoint (import_remote_checkpoint); the verdict changes nothing.
//                  A checkpoint that fails to verify here (a revoked author's bad signature,
//                  a key of the wrong length) is skipped and counted in
//                  `rejected_checkpoints`: one bad item from the relay must not stop every
//                  later sync before any operation is applied. A Database error ends the call.
//   5. operations  applied on the watermark channel "relay:default" with the relay's
//                  declared version vector (below); then the copies of the vault's devices
//                  that do not verify (relay_gaps.h `record_relay_forged_copies`), how far
//                  the relay served what it declares, how far the relay showed this
//                  device's own operations as they are here (own_ops.h
//                  `record_relay_own_seen`), and what the relay served of the
//                  revoked devices whose named operations this device checks, which may write
//                  carriers of them for the next push (relay_named_ops.h)
//   6. checkpoints imported once more, with the same rule: authors the operations just
//                  authorized are known now; those still refused are counted in
//                  `unlinked_checkpoints`
//   7. the approvals set aside, sorted again with the signers loaded anew (those verified
//      now are kept for the merge too); those still set aside are counted in
//      `set_aside_envelopes` (never an error: they are taken at a later sync once their
//      signer is known); with records kept, the memory of relay_approvals.h is loaded
//   8. the audits set aside, likewise
//   9. the checkpoint trigger (maybe_create_checkpoint); result and failure ignored
// Pulled snapshots are not applied. Each step commits its own writes; a failure leaves what
// earlier steps wrote (the next sync finds applied operations again as duplicates).
//
// Operation batch on the relay channel (step 5): apply_peer_op_batch (peer_batch.h) on the
// channel "relay:default" - declared coverage, rollback check against the watermarks, apply,
// then each moved device's watermark raised to its declared counter capped at the counter
// the vault now holds for it. The cap keeps a relay that declares a high counter next to
// operations that were refused (bad signature, unknown device) from fixing a watermark that
// every honest sender afterwards would "roll back" from.
//
// Errors: as above; the services' errors pass through. Rejected and quarantined operations
// are not errors: they are counted in the outcome. Threads: the session lock's holder, the
// vault's one connection. Secrets: the vault key is unmasked only inside step 5 (and while a
// carrier is sealed) and wiped after.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/agent/approval_files.h"
#include "core/common/vault_error.h"
#include "core/relay/relay_client.h"
#include "core/sync/apply_types.h"
#include "core/vault/vault.h"
#include "core/vault_sync/relay_approvals.h"

namespace kitewharf::vault_sync {

// The verified approval records of a pull, for the merge into the folders.
struct PulledApprovals {
  std::vector<agent::ApprovalRecord> records;  // in reply order, those of step 7 after
  RelayApprovalMarks remembered;               // the memory as it was
};

struct RelayApplyOutcome {
  sync::ApplyOutcome ops;                     // the outcome of step 5
  std::uint64_t rejected_checkpoints = 0;     // skipped in step 4
  std::uint64_t unlinked_checkpoints = 0;     // set aside in step 6
  std::uint64_t set_aside_envelopes = 0;      // approvals and audits still set aside after step 8
  std::uint64_t refused_envelopes = 0;        // approvals and audits that did not read or verify
  std::uint64_t undecodable_checkpoints = 0;  // passed over in step 3
  std::uint64_t undecodable_ops = 0;          // the batch's (relay_client.h), left out of step 5
  std::uint64_t misfiled_ops = 0;             // the batch's, left out of step 5 the same way
  relay::PullCuts cut;                        // the batch's: what the pull left on the relay
  std::uint64_t held_audits = 0;              // the batch's: audits left out as held here
  std::uint64_t reply_bytes = 0;              // the batch's: the bytes the relay sent
  PulledApprovals approvals;                  // steps 1 and 7
};

// Steps 1 to 9, under the session lock; the approval folders are not touched.
[[nodiscard]] Result<RelayApplyOutcome> apply_relay_pull_records(vault::Vault& vault,
                                                                 const relay::RelayPullBatch& batch);

// Merges `pulled` into the approval folders of the vault in `vault_folder`, leaving out
// expired requests and those deleted here (relay_approvals.h); gives the marks to remember
// (`remember_relay_approvals`). Reads and writes files only, no database: the session lock
// need not be held. `approval_limits` bound each folder listing. Errors: those of
// `merge_remote_approval_records` (core/agent/approval_bus.h).
[[nodiscard]] Result<std::vector<RelayApprovalMark>> merge_pulled_approvals(
    const std::filesystem::path& vault_folder, const vault::VaultServices& services,
    const PulledApprovals& pulled, const agent::ApprovalReadLimits& approval_limits = {});

// All of it in one go, the session lock held throughout.
[[nodiscard]] Result<RelayApplyOutcome> apply_relay_pull_response(
    vault::Vault& vault, const std::filesystem::path& vault_folder, const relay::RelayPullBatch& batch,
    const agent::ApprovalReadLimits& approval_limits = {});

}  // namespace kitewharf::vault_sync
