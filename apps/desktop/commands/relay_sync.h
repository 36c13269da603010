#pragma once
// The relay sync run and its commands.
//
// Commands (asynchronous; the run makes its own session tests):
//   sync_now(relayUrl)                     SyncOutcome, or a SyncCommandError object
//   sync_now_with_mode(mode, relayUrl?)    trimmed mode "relay": as sync_now (relayUrl
//                                          required); "p2p" and anything else: an error
//
// A run (`run_relay_sync`), every step's failure ending it; steps 4 to 9 are the core's relay
// turn (core/vault_sync/relay_turn.h), run here with its locked steps under the session lock
// and its unlocked ones on the blocking pool:
//   1. trim the URL (Unicode white space); note the start on the monotonic clock
//   2. take the SyncGate: at once if free, else log the waiting line and wait (FIFO)
//   3. log the start line
//   4. capture   [session lock] presence, refresh activity, copy vault id and clear key
//   5. preflight [blocking pool, no lock] authed client, /health, register -> registered
//   6. prepare   [blocking pool, no lock] the approval folders listed (list_sync_approvals);
//                then [session lock] presence, same vault id, refresh, build_relay_push
//   7. exchange  [blocking pool, no lock] new client, push (unless empty), pull, backfill
//   8. apply     [session lock] presence, same vault id, refresh, the pushed checkpoints and
//                approvals recorded (record_relay_checkpoint_push, record_relay_approval_push),
//                apply_relay_pull_records, rebuild the search index into the session, the
//                status read (sync_notices)
//   9. approvals only when the pull verified some: [blocking pool, no lock] merged into the
//                folders (merge_pulled_approvals); then [session lock] presence, same vault
//                id, refresh, their marks remembered
//  10. log the result line with the elapsed milliseconds (the wait included)
//  11. release the gate
// States: waiting -> started -> captured -> preflighted -> prepared -> exchanged -> applied
// -> finished; any failure goes straight to finished. Nothing done before a failure is
// undone (a push stays on the relay, applied changes stay applied when the reindex fails).
// The session lock is held only inside steps 4, 6, 8 and 9, never across a wait and never
// while the approval folders are read or written: other local users can fill or lock those,
// and every other command of the session would wait with the run. The gate is held from 2
// to 11. The vault's own inactivity check is applied only by the reindex.
//
// Failure texts: "lock: {cause}", "Vault is locked", "vault context changed during relay
// sync; retry", "task: {cause}", "reindex: {error}" go to `generic_sync_error` (a backfill that
// meets its bound or makes no progress ends only the backfill, not the run); "sync: {error}" and "sync: checkpoint decode: {cause}" go to
// `classify_sync_error`.
//
// Log lines (one each, through `RelaySyncPlaces::log`, standard error by default):
//   "[Kitewharf] relay sync waiting for in-flight sync to finish: {url}"
//   "[Kitewharf] relay sync start: {url}"
//   "[Kitewharf] relay sync succeeded in {ms}ms: {a} applied, {s} superseded, {d} duplicates"
//   "[Kitewharf] relay sync failed in {ms}ms: {message} ({error_code})"
// and for the approval follow-up (`run_approval_followup_sync`):
//   "[Kitewharf] approval follow-up relay sync start: {url}"
//   "approval resolve relay sync failed: {message}" / "[Kitewharf] approval follow-up relay
//   sync finished"
// No line carries a secret: the URL is the user's relay address, never the token.
//
// Thread-safety: runs may start on any thread; the gate serialises them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apps/desktop/commands/dispatcher.h"
#include "apps/desktop/commands/sync_errors.h"
#include "apps/desktop/state/sync_gate.h"
#include "core/relay/relay_client.h"
#include "core/session/session.h"

namespace kitewharf::app {

struct SyncOutcome {
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  std::uint64_t duplicates = 0;
  std::vector<std::string> rejected;  // "{tracking id}: {reason}"
  // What keeps changes from reaching this device or leaving it (vault_sync/sync_notices.h):
  // its clock far behind, this device revoked or no longer known, its writes held, two
  // devices that revoked each other; written as "notices" only when there are any.
  std::vector<std::string> notices;
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

[[nodiscard]] Json sync_outcome_record(const SyncOutcome& outcome);

// Where a run writes and what it may be shortened by. Empty members take the program's
// behaviour.
struct RelaySyncPlaces {
  std::function<void(const std::string&)> log;  // one line; empty: standard error
  relay::RelayHttpSettings http;                // the relay client's time-outs
  Dispatcher::TaskSpawner spawn;                // detached follow-up runs; empty: a thread
  // Called on the blocking pool at the start of steps 5 ("preflight") and 7 ("exchange");
  // tests use it to change the session while no lock is held. Empty in production.
  std::function<void(std::string_view step)> during_step;
};

using RelaySyncResult = tl::expected<SyncOutcome, SyncCommandError>;

[[nodiscard]] RelaySyncResult run_relay_sync(std::string_view relay_url, const session::SessionSlot& slot,
                                             const SyncGate& gate, const RelaySyncPlaces& places);

// Starts the follow-up run with `places.spawn` (or a detached thread) and returns at once.
void start_approval_followup_sync(std::string relay_url, const session::SessionSlot& slot,
                                  const SyncGate& gate, std::shared_ptr<const RelaySyncPlaces> places);

// The follow-up run itself: log, run, log the outcome (which is then dropped).
void run_approval_followup_sync(const std::string& relay_url, const session::SessionSlot& slot,
                                const SyncGate& gate, const RelaySyncPlaces& places);

void add_relay_sync_commands(Dispatcher& dispatcher, std::shared_ptr<const RelaySyncPlaces> places);

}  // namespace kitewharf::app
