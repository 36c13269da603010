/*
 * Carries out a sync with a relay, from a user's command or after an approval decision, and turns
 * its result into a JSON answer and log lines. The command handlers and the follow-up both go
 * through `run_relay_sync`, which holds the gate's permit around `run_steps`. There the core's
 * turn calls back into three hooks, which share the locals of `run_steps`: the vault seen first,
 * the session of the current locked step and the outcome. The gate is taken before the session
 * lock, so a run queued behind another does not keep the session from other commands.
 */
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
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_turn.h"
#include "core/vault_sync/sync_notices.h"

namespace kitewharf::app {
namespace {

using SyncFail = tl::unexpected<SyncCommandError>;
constexpr std::string_view kContextChanged = "vault context changed during relay sync; retry";
// Matched as a prefix of the error's raw text, so it must stay equal to how the core begins that
// text.
constexpr std::string_view kCheckpointDecode = "checkpoint decode: ";

// Lines carry the relay's address and failure texts that may quote the relay's reply: always
// one escaped line (core/common/log_line.h).
void write_line(const RelaySyncPlaces& places, const std::string& line) {
  // The sink gets text that is already escaped: a line feed in a relay's reply arrives as a
  // backslash and an "n", so one call stays one line.
  if (places.log) {
    places.log(escape_log_text(line));
  } else {
    write_log_line(std::cerr, line);
  }
}

// The failure of a vault-store or relay step: "sync: {error}", classified; the exchange's
// own texts keep their fixed form.
SyncCommandError step_failure(const VaultError& error) {
  // These texts skip `format_vault_error`: "checkpoint decode: x" becomes "sync: checkpoint
  // decode: x" with nothing between the two prefixes.
  if (error.kind() == VaultError::Kind::Serialization) {
    const std::string& text = error.text();
    if (text.starts_with(kCheckpointDecode)) return classify_sync_error("sync: " + text);
  }
  return classify_sync_error("sync: " + format_vault_error(error));
}

SyncCommandError task_failure(const std::string& cause) { return generic_sync_error("task: " + cause); }

// The session of a run under its lock: the lock, a session, and (after the capture) the same
// vault. Gives the failure that keeps the step from running, or runs `body` with the session.
template <class Body>
std::optional<SyncCommandError> with_run_session(const session::SessionSlot& slot, const Uuid* expected_vault,
                                                 Body&& body) {
  // The guard lives until the return, so `body` runs wholly under the lock. Poisoning is tested
  // before the contents are looked at.
  auto guard = slot.lock();
  if (guard.poisoned()) return generic_sync_error(std::string("lock: ").append(session::kPoisonedLockText));
  if (!guard.contents()) return generic_sync_error(session::kVaultLockedText);
  session::VaultSession& session = *guard.contents();
  // A null `expected_vault` accepts whichever vault is open; that is the case for a run's first
  // locked step only. Later steps compare ids, because the user may have locked the session or
  // opened another vault while no lock was held.
  if (expected_vault && session.vault().header.vault_id != *expected_vault) {
    return generic_sync_error(kContextChanged);
  }
  // Comes after the tests, so a refused step does not count as activity.
  session.refresh_activity();
  std::forward<Body>(body)(session);
  return std::nullopt;
}

// The core's relay turn (core/vault_sync/relay_turn.h): its locked steps under the session
// lock, the vault context checked again after every wait; its unlocked ones on the blocking pool.
RelaySyncResult run_steps(const std::string& url, const session::SessionSlot& slot,
                          const RelaySyncPlaces& places) {
  std::optional<SyncCommandError> stopped;   // why a hook did not run its step
  std::optional<Uuid> vault_id;              // the vault of the run, from the capture on
  // Set only for the length of a locked step, as the session may be closed or replaced once the
  // lock is released. `hooks.applied` dereferences it and so must be called from inside such a
  // step.
  session::VaultSession* current = nullptr;  // the session while a locked step runs
  std::optional<SyncOutcome> outcome;

  // The hooks capture the locals above by reference, so they must not be called after this
  // function returns.
  vault_sync::RelayTurnHooks hooks;
  hooks.locked = [&](const vault_sync::RelayTurnLockedStep& step) {
    stopped = with_run_session(slot, vault_id ? &*vault_id : nullptr, [&](session::VaultSession& s) {
      // The first locked step fixes the vault for the rest of the run; the id is not changed
      // afterwards.
      if (!vault_id) vault_id = s.vault().header.vault_id;
      current = &s;
      step(s.vault(), s.vault_path());
      current = nullptr;
    });
    return !stopped;
  };
  hooks.unlocked = [&](std::string_view step, const std::function<void()>& work) {
    auto ran = run_blocking([&]() -> bool {
      // Runs before the work and without the session lock, so a test's callback can take that lock
      // itself.
      if (places.during_step) places.during_step(step);
      work();
      return true;
    });
    if (!ran) stopped = task_failure(ran.error());
    return !stopped;
  };
  // Under the hold of the apply: the search index rebuilt into the session, the outcome and
  // the status read.
  hooks.applied = [&](vault::Vault& vault, const vault_sync::RelayApplyOutcome& applied) {
    auto index = search::build_search_index(vault);
    if (!index) {
      stopped = generic_sync_error("reindex: " + format_vault_error(index.error()));
      return false;
    }
    // The new index is built in full before it replaces the old one, so a failed build leaves the
    // session's index as it was. Both happen under the same lock hold as the apply.
    current->search_index() = std::move(*index);
    // Filled by position: applied, superseded, duplicates, then empty rejected and notices.
    // Reordering the fields of `SyncOutcome` would swap the counts without a compile error.
    SyncOutcome result{applied.ops.applied, applied.ops.superseded, applied.ops.duplicates, {}, {}};
    for (const sync::RejectedOp& op : applied.ops.rejected) {
      result.rejected.push_back(op.tracking_id.to_string() + ": " + op.reason);
    }
    auto notices = vault_sync::sync_notices(vault);
    if (!notices) {
      stopped = step_failure(notices.error());
      return false;
    }
    result.notices = std::move(*notices);
    // Set last, once the index and the notices are both there, so a partly filled outcome is never
    // stored.
    outcome.emplace(std::move(result));
    return true;
  };

  vault_sync::RelayTurnSettings settings;
  settings.http = places.http;
  const vault_sync::RelayTurnResult turn = vault_sync::run_relay_turn(url, hooks, settings);
  if (!turn) {
    if (turn.error().error) return SyncFail(step_failure(*turn.error().error));
    return SyncFail(stopped.value_or(generic_sync_error(kContextChanged)));
  }
  // Relies on a successful turn having called `hooks.applied` and got true from it; otherwise
  // `outcome` would be empty here.
  return std::move(*outcome);
}

}  // namespace

// "rejected" is written even when empty, as an empty array, while "notices" is then left out, so a
// reader must allow for the missing key.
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

  // Tried without waiting first, so that the waiting line is logged only when the gate is taken.
  // The gate may come free between the two calls; the line then stands although `acquire` hardly
  // waits.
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
  // Logged while the permit is still held, so a run's result line comes before the start line of
  // the run queued behind it.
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

// A run that finds the gate free gives four lines in all: this one, the run's own start and
// result, and the closing one. The URL is logged here as passed in; `run_relay_sync` trims its own
// copy.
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
  // `places` is still valid here because the task copied the pointer instead of moving it.
  if (places->spawn) {
    places->spawn(std::move(task));
  } else {
    // Nobody joins this thread, so the task may use only what it captured by value.
    std::thread(std::move(task)).detach();
  }
}

void add_relay_sync_commands(Dispatcher& dispatcher, std::shared_ptr<const RelaySyncPlaces> places) {
  auto answer = [](const RelaySyncResult& result) -> CommandOutcome {
    if (result) return sync_outcome_record(*result);
    return tl::unexpected<Json>(Json(serialize_sync_command_error(result.error())));
  };
  add_catalogue_command(dispatcher, "sync_now", [places, answer](const CommandInput& in) -> CommandOutcome {
    // A bad argument is answered before the gate is touched and leaves no log line.
    auto url = in.args.text("relayUrl");
    if (!url) return argument_failure(url.error());
    return answer(run_relay_sync(*url, in.state.session, in.state.sync_gate, *places));
  });
  add_catalogue_command(
      dispatcher, "sync_now_with_mode", [places, answer](const CommandInput& in) -> CommandOutcome {
        auto mode = in.args.text("mode");
        if (!mode) return argument_failure(mode.error());
        // Two levels: the outer result fails on an unusable argument, the inner optional is empty
        // when no URL was given. The outer one is tested before the mode, so it is reported
        // whatever the mode says.
        auto url = in.args.optional_text("relayUrl");
        if (!url) return argument_failure(url.error());
        const std::string trimmed(trim_unicode_whitespace(*mode));
        // Gives refusals the same error object as a failed run, so the caller parses one form for
        // both.
        auto refuse = [](std::string text) -> CommandOutcome {
          return tl::unexpected<Json>(Json(serialize_sync_command_error(generic_sync_error(text))));
        };
        // Blanks are dropped but case counts: " relay " runs, while " Relay " is refused as
        // unknown mode 'Relay'.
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
