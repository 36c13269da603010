#pragma once
// One relay sync turn: every step a device takes to exchange its changes with the relay, in
// their order, each on the side of the session lock it needs. The sync command and the test
// support both run it (the command around its lock, blocking pool and context checks; the
// tests on their own thread), so a step left out of it is left out everywhere.
//
// The turn (`run_relay_turn`), the first failure ending it:
//   1. capture     [locked]   the vault id, the key the relay token is derived from, the folder
//                             the approval folders live under, the vault's services
//   2. preflight   [unlocked] an authed client, health, registration -> registered
//   3. approvals   [unlocked] the approval folders listed (list_sync_approvals)
//   4. build       [locked]   build_relay_push with the listing and `registered`
//   5. exchange    [unlocked] a new client; push, pull, backfill (exchange_with_relay)
//   6. apply       [locked]   the push recorded: the checkpoint cursor
//                             (record_relay_checkpoint_push) and the approval marks
//                             (record_relay_approval_push); then apply_relay_pull_records;
//                             then the caller's `applied`, under the same hold
//   7. merge       [unlocked] only when the pull verified approvals: merged into the folders
//                             (merge_pulled_approvals)
//   8. remember    [locked]   their marks remembered (remember_relay_approvals)
// The approval folders (other local users can fill or lock them) and the relay are reached only
// in the unlocked steps; the session lock is taken only for 1, 4, 6 and 8, never across a wait.
// Nothing done before a failure is undone: a push stays on the relay, applied changes stay.
//
// Failures: a step's own error (`RelayTurnFailure::error`: the relay client's, the exchange's,
// the vault's texts, unchanged), or the caller's refusal to run a step (`error` empty: no
// session, another vault, a failed task; the caller keeps the reason). Threads: the steps run
// where the caller's hooks put them; one turn at a time per vault. Secrets: the token key is
// copied once, each unlocked step works on its own copy, all wiped when dropped.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "core/agent/approval_files.h"
#include "core/common/vault_error.h"
#include "core/relay/relay_client.h"
#include "core/vault/vault.h"
#include "core/vault_sync/relay_pull.h"

namespace kitewharf::vault_sync {

// A step that needs the vault: the open vault, and the folder its approval folders live under.
using RelayTurnLockedStep = std::function<void(vault::Vault& vault, const std::filesystem::path& folder)>;

// Where the caller runs the steps. Each hook gives false when it could not run the step; the
// turn then ends at once, and the caller keeps why.
struct RelayTurnHooks {
  // Runs `step` under the session lock with the vault of this turn.
  std::function<bool(const RelayTurnLockedStep& step)> locked;
  // Runs `work` without the lock; `step` names it ("preflight", "approvals", "exchange",
  // "approval merge").
  std::function<bool(std::string_view step, const std::function<void()>& work)> unlocked;
  // Optional: called in step 6, under the same hold, after the pull was applied. False ends
  // the turn (the caller keeps why).
  std::function<bool(vault::Vault& vault, const RelayApplyOutcome& outcome)> applied;
};

struct RelayTurnSettings {
  relay::RelayHttpSettings http;              // the relay client's time-outs and bounds
  agent::ApprovalReadLimits approval_limits;  // each approval folder listing
};

struct RelayTurnFailure {
  std::optional<VaultError> error;  // the failed step's error; empty: a hook refused
};

using RelayTurnResult = tl::expected<RelayApplyOutcome, RelayTurnFailure>;

// Steps 1 to 8 with `url` (already trimmed).
[[nodiscard]] RelayTurnResult run_relay_turn(std::string_view url, const RelayTurnHooks& hooks,
                                             const RelayTurnSettings& settings = {});

// The turn with every step on this thread and `vault` at hand (its approval folders under
// `vault.folder`): the test support's road, and any caller that holds the vault already.
[[nodiscard]] Result<RelayApplyOutcome> run_relay_turn_here(vault::Vault& vault, std::string_view url,
                                                            const RelayTurnSettings& settings = {});

}  // namespace kitewharf::vault_sync
