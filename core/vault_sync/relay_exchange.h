#pragma once
// One relay sync exchange on an authenticated `RelayClient`: the preflight (health, then
// registration) and the push, pull and checkpoint backfill. The vault-side steps around it
// (gathering the push batch, applying what was pulled) run under the session lock; this runs
// without it, and talks to the relay only.
//
// Run (`exchange_with_relay`):
//   1. push      `push_relay_ops` with the batch's ops, own checkpoints not yet confirmed,
//                snapshot, approval and audit envelopes; skipped when all five are empty
//   2. pull      `pull_relay_ops` with the batch's version vector as `since`, its
//                `checkpoint_since` map, checkpoints_only false, and its approval choice
//   3. backfill  while the last reply set `checkpoints_has_more`: raise the map's entry of
//                each received checkpoint's device to that checkpoint's timestamp (entries
//                only grow), pull again with checkpoints_only true, and add that page's
//                checkpoints to those received.
//                A bound ends the backfill, never the run: whatever the relay holds, the
//                operations and envelopes already received are applied. The backfill ends
//                after `max_backfill_pages` pages, on a page that raises no entry of the map
//                (empty, or only checkpoints at or below the times already sent) while still
//                saying has-more, and where the checkpoints kept in the run (the first pull's
//                and every page's, counted by their payload bytes) reach
//                `max_checkpoint_bytes`: those that fit are kept, in reply order, the others
//                counted in the batch's `cut.checkpoints`. Each of these sets
//                `cut.checkpoints_left`; the next run pages on from what it holds then.
//   The result is the first pull's batch carrying every checkpoint received in the run (its
//   `checkpoints_has_more` cleared), and the run's counters.
//
// Errors: every failure is Serialization; the relay client's texts pass through ("relay
// register: ...", "push ops: ...", "pull ops: ...", health's bracketed codes). A received checkpoint that
// does not decode raises the entry of the device the relay files it under to the timestamp it files it at, so
// that a page of them, which anyone holding the relay token can store, is paged past rather than asked for
// again (the pull-apply step passes it over and counts it). Nothing is written locally. Blocking (the
// client's time-outs per request); one thread at a time per client.

#include <cstddef>
#include <cstdint>

#include "core/common/vault_error.h"
#include "core/relay/relay_client.h"
#include "core/vault_sync/relay_push.h"

namespace kitewharf::vault_sync {

inline constexpr std::size_t kMaxBackfillPages = 256;
// Checkpoint bytes one run keeps: a checkpoint is a signed version vector (well under a
// kilobyte per device), so this holds tens of thousands of them, and stays a small multiple
// of the reply cap.
inline constexpr std::size_t kMaxRunCheckpointBytes = std::size_t{64} << 20;

struct RelayExchangeCounters {
  bool pushed = false;             // the push request was sent
  std::uint64_t accepted = 0;      // the relay's `accepted` of the push
  std::size_t pulled_ops = 0;      // operations of the first pull
  std::size_t backfill_pages = 0;  // checkpoints-only pulls made
  std::size_t checkpoints = 0;     // checkpoints received in the whole run
};

struct RelayExchange {
  relay::RelayPullBatch pulled;
  RelayExchangeCounters counters;
};

// Health check, then registration; gives the registration's `registered`.
[[nodiscard]] Result<bool> relay_preflight(relay::RelayClient& client);

// Steps 1-3 above.
[[nodiscard]] Result<RelayExchange> exchange_with_relay(
    relay::RelayClient& client, const vault_sync::RelayPushBatch& batch,
    std::size_t max_backfill_pages = kMaxBackfillPages,
    std::size_t max_checkpoint_bytes = kMaxRunCheckpointBytes);

}  // namespace kitewharf::vault_sync
