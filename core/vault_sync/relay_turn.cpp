#include "core/vault_sync/relay_turn.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/common/uuid.h"
#include "core/crypto/secret.h"
#include "core/vault/rotation.h"
#include "core/vault_sync/approval_folders.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_push.h"

namespace kitewharf::vault_sync {

namespace {

// What the turn copies out of the session once.
struct TurnContext {
  Uuid vault_id{};
  crypto::SecretArray<32> token_key;  // the key the relay bearer token is derived from
  std::filesystem::path folder;       // where the approval folders are
  vault::VaultServices services;      // the vault's clock and diagnostics, for those folders
};

Result<relay::RelayClient> turn_client(std::string_view url, const TurnContext& context,
                                       const relay::RelayHttpSettings& http) {
  // Each unlocked step works on its own copy of the key.
  const crypto::SecretArray<32> key(context.token_key.span());
  return relay::new_authed_relay_client(url, context.vault_id, key.span(), http);
}

// Runs one step through `hook`, keeping the step's own error: false ends the turn, with
// `failure` set.
template <class Hook, class... Args>
bool run_turn_step(const Hook& hook, std::optional<RelayTurnFailure>& failure, Args&&... args) {
  if (!hook(std::forward<Args>(args)...)) {
    if (!failure) failure.emplace();
    return false;
  }
  return !failure;
}

}  // namespace

RelayTurnResult run_relay_turn(std::string_view url, const RelayTurnHooks& hooks,
                               const RelayTurnSettings& settings) {
  std::optional<RelayTurnFailure> failure;
  auto fail = [&](VaultError error) { failure.emplace(RelayTurnFailure{std::move(error)}); };
  auto locked = [&](const RelayTurnLockedStep& step) { return run_turn_step(hooks.locked, failure, step); };
  auto unlocked = [&](std::string_view name, const std::function<void()>& work) {
    return run_turn_step(hooks.unlocked, failure, name, work);
  };

  // 1. capture
  TurnContext context;
  if (!locked([&](vault::Vault& vault, const std::filesystem::path& folder) {
        context.vault_id = vault.header.vault_id;
        context.folder = folder;
        context.services = vault.services;
        // The relay knows the vault by the token of its first key, the same across rotations.
        auto key = vault::relay_token_key(vault);
        if (!key) return fail(key.error());
        std::copy(key->span().begin(), key->span().end(), context.token_key.span().begin());
      }))
    return tl::unexpected(std::move(*failure));

  // 2. preflight
  bool registered = false;
  if (!unlocked("preflight", [&] {
        auto client = turn_client(url, context, settings.http);
        if (!client) return fail(client.error());
        auto answer = relay_preflight(*client);
        if (!answer) return fail(answer.error());
        registered = *answer;
      }))
    return tl::unexpected(std::move(*failure));

  // 3. approvals, without the lock: other writers can fill the folders
  std::vector<agent::ApprovalRecord> listed;
  if (!unlocked("approvals", [&] {
        auto records = list_sync_approvals(context.folder, context.services, settings.approval_limits);
        if (!records) return fail(records.error());
        listed = std::move(*records);
      }))
    return tl::unexpected(std::move(*failure));

  // 4. build
  std::optional<RelayPushBatch> batch;
  if (!locked([&](vault::Vault& vault, const std::filesystem::path&) {
        auto built = build_relay_push(vault, std::move(listed), registered);
        if (!built) return fail(built.error());
        batch.emplace(std::move(*built));
      }))
    return tl::unexpected(std::move(*failure));

  // 5. push, pull, backfill
  std::optional<RelayExchange> exchanged;
  if (!unlocked("exchange", [&] {
        auto client = turn_client(url, context, settings.http);
        if (!client) return fail(client.error());
        auto run = exchange_with_relay(*client, *batch);
        if (!run) return fail(run.error());
        exchanged.emplace(std::move(*run));
      }))
    return tl::unexpected(std::move(*failure));

  // 6. what the relay accepted recorded, then the pull applied: the cursor keeps the next push
  // from sending again the checkpoints the relay holds, the marks the approvals it holds
  std::optional<RelayApplyOutcome> applied;
  bool caller_went_on = true;
  if (!locked([&](vault::Vault& vault, const std::filesystem::path&) {
        if (auto recorded = record_relay_checkpoint_push(vault, *batch); !recorded)
          return fail(recorded.error());
        if (auto recorded = record_relay_approval_push(vault, *batch); !recorded)
          return fail(recorded.error());
        auto records = apply_relay_pull_records(vault, exchanged->pulled);
        if (!records) return fail(records.error());
        applied.emplace(std::move(*records));
        if (hooks.applied) caller_went_on = hooks.applied(vault, *applied);
      }))
    return tl::unexpected(std::move(*failure));
  if (!caller_went_on) return tl::unexpected(RelayTurnFailure{});
  if (applied->approvals.records.empty()) return std::move(*applied);

  // 7. the pulled approvals into the folders, without the lock
  std::vector<RelayApprovalMark> marks;
  if (!unlocked("approval merge", [&] {
        auto merged = merge_pulled_approvals(context.folder, context.services, applied->approvals,
                                             settings.approval_limits);
        if (!merged) return fail(merged.error());
        marks = std::move(*merged);
      }))
    return tl::unexpected(std::move(*failure));

  // 8. their marks remembered
  if (!locked([&](vault::Vault& vault, const std::filesystem::path&) {
        if (auto stored = remember_relay_approvals(vault, marks); !stored) return fail(stored.error());
      }))
    return tl::unexpected(std::move(*failure));
  return std::move(*applied);
}

Result<RelayApplyOutcome> run_relay_turn_here(vault::Vault& vault, std::string_view url,
                                              const RelayTurnSettings& settings) {
  RelayTurnHooks hooks;
  hooks.locked = [&vault](const RelayTurnLockedStep& step) {
    step(vault, vault.folder);
    return true;
  };
  hooks.unlocked = [](std::string_view, const std::function<void()>& work) {
    work();
    return true;
  };
  RelayTurnResult turn = run_relay_turn(url, hooks, settings);
  if (turn) return std::move(*turn);
  // The hooks above run every step, so only a step's own error ends this turn.
  return tl::unexpected(std::move(*turn.error().error));
}

}  // namespace kitewharf::vault_sync
