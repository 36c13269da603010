#include "apps/desktop/commands/relay_sync.h"

#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/session_rules.h"
#include "core/common/log_line.h"
#include "core/common/text.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/search/entry_source.h"
#include "core/vault/rotation.h"
#include "core/vault_sync/approval_folders.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/sync_notices.h"

namespace kitewharf::app {
namespace {

using SyncFail = tl::unexpected<SyncCommandError>;
constexpr std::string_view kContextChanged = "vault context changed during relay sync; retry";
constexpr std::string_view kNoProgress = "relay checkpoint backfill made no progress";
constexpr std::string_view kBackfillBound = "relay checkpoint backfill exceeded ";
constexpr std::string_view kCheckpointDecode = "checkpoint decode: ";

// Lines carry the relay's address and failure texts that may quote the relay's reply: always
// one escaped line (core/common/log_line.h).
void write_line(const RelaySyncPlaces& places, const std::string& line) {
  if (places.log) {
    places.log(escape_log_text(line));
  } else {
    write_log_line(std::cerr, line);
  }
}

// The failure of a vault-store or relay step: "sync: {error}", classified; the exchange's
// own texts keep their fixed form.
SyncCommandError step_failure(const VaultError& error) {
  if (error.kind() == VaultError::Kind::Serialization) {
    const std::string& text = error.text();
    if (text == kNoProgress || text.starts_with(kBackfillBound)) return generic_sync_error(text);
    if (text.starts_with(kCheckpointDecode)) return classify_sync_error("sync: " + text);
  }
  return classify_sync_error("sync: " + format_vault_error(error));
}

SyncCommandError task_failure(const std::string& cause) { return generic_sync_error("task: " + cause); }

// What a run copies out of the session once.
struct RelaySyncContext {
  Uuid vault_id{};
  crypto::SecretArray<32> token_key;  // the key the relay bearer token is derived from
  std::filesystem::path vault_path;   // where the approval folders are
  vault::VaultServices services;      // the vault's clock and diagnostics, for those folders
};

// Steps 4, 6 and 8 share their entry test: the lock, a session, and (after 4) the same vault.
template <class Body>
auto with_run_session(const session::SessionSlot& slot, const Uuid* expected_vault, Body&& body)
    -> decltype(body(std::declval<session::VaultSession&>())) {
  auto guard = slot.lock();
  if (guard.poisoned())
    return SyncFail(generic_sync_error(std::string("lock: ").append(session::kPoisonedLockText)));
  if (!guard.contents()) return SyncFail(generic_sync_error(session::kVaultLockedText));
  session::VaultSession& session = *guard.contents();
  if (expected_vault && session.vault().header.vault_id != *expected_vault) {
    return SyncFail(generic_sync_error(kContextChanged));
  }
  session.refresh_activity();
  return std::forward<Body>(body)(session);
}

Result<relay::RelayClient> client_for(std::string_view url, const RelaySyncContext& context,
                                      const RelaySyncPlaces& places) {
  // Each blocking step works on its own copy of the key.
  const crypto::SecretArray<32> key(context.token_key.span());
  return relay::new_authed_relay_client(url, context.vault_id, key.span(), places.http);
}

RelaySyncResult run_steps(const std::string& url, const session::SessionSlot& slot,
                          const RelaySyncPlaces& places) {
  // 4. capture
  RelaySyncContext context;
  auto captured =
      with_run_session(slot, nullptr, [&](session::VaultSession& s) -> tl::expected<void, SyncCommandError> {
        context.vault_id = s.vault().header.vault_id;
        context.vault_path = s.vault_path();
        context.services = s.vault().services;
        // The relay knows the vault by the token of its first key, the same across rotations.
        auto token_key = vault::relay_token_key(s.vault());
        if (!token_key) return tl::unexpected(generic_sync_error(format_vault_error(token_key.error())));
        std::copy(token_key->span().begin(), token_key->span().end(), context.token_key.span().begin());
        return {};
      });
  if (!captured) return SyncFail(captured.error());

  // 5. preflight
  auto preflight = run_blocking([&]() -> Result<bool> {
    if (places.during_step) places.during_step("preflight");
    KW_TRY_ASSIGN(relay::RelayClient client, client_for(url, context, places));
    return vault_sync::relay_preflight(client);
  });
  if (!preflight) return SyncFail(task_failure(preflight.error()));
  if (!*preflight) return SyncFail(step_failure(preflight->error()));
  const bool registered = **preflight;

  // 6. prepare: the approval folders first, without the session lock (other writers can
  // fill them), then the rest of the batch under it
  auto listed = run_blocking([&]() -> Result<std::vector<agent::ApprovalRecord>> {
    if (places.during_step) places.during_step("approvals");
    return vault_sync::list_sync_approvals(context.vault_path, context.services);
  });
  if (!listed) return SyncFail(task_failure(listed.error()));
  if (!*listed) return SyncFail(step_failure(listed->error()));
  std::optional<vault_sync::RelayPushBatch> batch;
  auto prepared = with_run_session(
      slot, &context.vault_id, [&](session::VaultSession& s) -> tl::expected<void, SyncCommandError> {
        auto built = vault_sync::build_relay_push(s.vault(), std::move(**listed), registered);
        if (!built) return SyncFail(step_failure(built.error()));
        batch.emplace(std::move(*built));
        return {};
      });
  if (!prepared) return SyncFail(prepared.error());

  // 7. push, pull, backfill
  auto exchanged = run_blocking([&]() -> Result<vault_sync::RelayExchange> {
    if (places.during_step) places.during_step("exchange");
    KW_TRY_ASSIGN(relay::RelayClient client, client_for(url, context, places));
    return vault_sync::exchange_with_relay(client, *batch);
  });
  if (!exchanged) return SyncFail(task_failure(exchanged.error()));
  if (!*exchanged) return SyncFail(step_failure(exchanged->error()));
  const relay::RelayPullBatch& pulled = (*exchanged)->pulled;

  // 8. apply, then rebuild the index
  std::optional<vault_sync::RelayApplyOutcome> applied;
  auto done = with_run_session(slot, &context.vault_id, [&](session::VaultSession& s) -> RelaySyncResult {
    if (auto recorded = vault_sync::record_relay_checkpoint_push(s.vault(), *batch); !recorded) {
      return SyncFail(step_failure(recorded.error()));
    }
    if (auto recorded = vault_sync::record_relay_approval_push(s.vault(), *batch); !recorded) {
      return SyncFail(step_failure(recorded.error()));
    }
    auto records = vault_sync::apply_relay_pull_records(s.vault(), pulled);
    if (!records) return SyncFail(step_failure(records.error()));
    applied.emplace(std::move(*records));
    auto index = search::build_search_index(s.vault());
    if (!index) return SyncFail(generic_sync_error("reindex: " + format_vault_error(index.error())));
    s.search_index() = std::move(*index);
    SyncOutcome outcome{applied->ops.applied, applied->ops.superseded, applied->ops.duplicates, {}};
    for (const sync::RejectedOp& op : applied->ops.rejected) {
      outcome.rejected.push_back(op.tracking_id.to_string() + ": " + op.reason);
    }
    auto notices = vault_sync::sync_notices(s.vault());
    if (!notices) return SyncFail(step_failure(notices.error()));
    outcome.notices = std::move(*notices);
    return outcome;
  });
  if (!done || applied->approvals.records.empty()) return done;

  // 9. the pulled approvals into the folders, without the session lock; their marks under it
  auto merged = run_blocking([&]() -> Result<std::vector<vault_sync::RelayApprovalMark>> {
    if (places.during_step) places.during_step("approval merge");
    return vault_sync::merge_pulled_approvals(context.vault_path, context.services, applied->approvals);
  });
  if (!merged) return SyncFail(task_failure(merged.error()));
  if (!*merged) return SyncFail(step_failure(merged->error()));
  auto remembered = with_run_session(
      slot, &context.vault_id, [&](session::VaultSession& s) -> tl::expected<void, SyncCommandError> {
        if (auto stored = vault_sync::remember_relay_approvals(s.vault(), **merged); !stored) {
          return SyncFail(step_failure(stored.error()));
        }
        return {};
      });
  if (!remembered) return SyncFail(remembered.error());
  return done;
}

}  // namespace

Json sync_outcome_record(const SyncOutcome& outcome) {
  Json record = Json::object();
  record["applied"] = outcome.applied;
  record["superseded"] = outcome.superseded;
  record["duplicates"] = outcome.duplicates;
  record["rejected"] = outcome.rejected;
  if (!outcome.notices.empty()) record["notices"] = outcome.notices;
  return record;
}

RelaySyncResult run_relay_sync(std::string_view relay_url, const session::SessionSlot& slot,
                               const SyncGate& gate, const RelaySyncPlaces& places) {
  const auto started = std::chrono::steady_clock::now();
  const std::string url(trim_unicode_whitespace(relay_url));

  std::optional<SyncGate::Permit> permit = gate.try_acquire();
  if (!permit) {
    write_line(places, "[Kitewharf] relay sync waiting for in-flight sync to finish: " + url);
    permit.emplace(gate.acquire());
  }
  write_line(places, "[Kitewharf] relay sync start: " + url);

  RelaySyncResult result = run_steps(url, slot, places);

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::string ms = std::to_string(elapsed.count());
  if (result) {
    write_line(places, "[Kitewharf] relay sync succeeded in " + ms +
                           "ms: " + std::to_string(result->applied) + " applied, " +
                           std::to_string(result->superseded) + " superseded, " +
                           std::to_string(result->duplicates) + " duplicates");
  } else {
    write_line(places, "[Kitewharf] relay sync failed in " + ms + "ms: " + result.error().message + " (" +
                           result.error().error_code + ")");
  }
  return result;  // the permit goes with this scope
}

void run_approval_followup_sync(const std::string& relay_url, const session::SessionSlot& slot,
                                const SyncGate& gate, const RelaySyncPlaces& places) {
  write_line(places, "[Kitewharf] approval follow-up relay sync start: " + relay_url);
  const RelaySyncResult result = run_relay_sync(relay_url, slot, gate, places);
  if (result) {
    write_line(places, "[Kitewharf] approval follow-up relay sync finished");
  } else {
    write_line(places, "approval resolve relay sync failed: " + result.error().message);
  }
}

void start_approval_followup_sync(std::string relay_url, const session::SessionSlot& slot,
                                  const SyncGate& gate, std::shared_ptr<const RelaySyncPlaces> places) {
  // The task holds its own handles: the slot and the gate are shared, the places kept alive.
  auto task = [url = std::move(relay_url), slot, gate, places] {
    run_approval_followup_sync(url, slot, gate, *places);
  };
  if (places->spawn) {
    places->spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

void add_relay_sync_commands(Dispatcher& dispatcher, std::shared_ptr<const RelaySyncPlaces> places) {
  auto answer = [](const RelaySyncResult& result) -> CommandOutcome {
    if (result) return sync_outcome_record(*result);
    return tl::unexpected<Json>(Json(serialize_sync_command_error(result.error())));
  };
  add_catalogue_command(dispatcher, "sync_now", [places, answer](const CommandInput& in) -> CommandOutcome {
    auto url = in.args.text("relayUrl");
    if (!url) return argument_failure(url.error());
    return answer(run_relay_sync(*url, in.state.session, in.state.sync_gate, *places));
  });
  add_catalogue_command(
      dispatcher, "sync_now_with_mode", [places, answer](const CommandInput& in) -> CommandOutcome {
        auto mode = in.args.text("mode");
        if (!mode) return argument_failure(mode.error());
        auto url = in.args.optional_text("relayUrl");
        if (!url) return argument_failure(url.error());
        const std::string trimmed(trim_unicode_whitespace(*mode));
        auto refuse = [](std::string text) -> CommandOutcome {
          return tl::unexpected<Json>(Json(serialize_sync_command_error(generic_sync_error(text))));
        };
        if (trimmed == "relay") {
          if (!*url) return refuse("relay_url is required for mode=relay");
          return answer(run_relay_sync(**url, in.state.session, in.state.sync_gate, *places));
        }
        if (trimmed == "p2p") {
          return refuse("P2P sync is driven by start_p2p_sync / stop_p2p_sync, not sync_now_with_mode");
        }
        return refuse("unknown sync transport mode '" + trimmed + "' (expected 'relay' or 'p2p')");
      });
}

}  // namespace kitewharf::app
