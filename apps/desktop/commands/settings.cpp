/*
 * Registers the settings commands, which read and write per-vault settings such as the relay URL,
 * the sync interval and the feature flags, and provides two helpers for pairing. Most commands go
 * through two small builders that take the session lock, run a vault load or store while holding
 * it, and turn the result into JSON or an error string. The commands that need no vault never look
 * at the session slot. Saving the relay URL is the exception to the pattern: it notes the vault
 * id, probes the relay without the lock, then locks again and stores only if the id still matches.
 */
#include "apps/desktop/commands/settings.h"

#include <optional>
#include <string_view>

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/pairing_host.h"
#include "apps/desktop/commands/session_rules.h"
#include "apps/desktop/config/persisted_config.h"
#include "apps/desktop/state/sync_gate.h"
#include "core/session/session.h"
#include "core/store/device_rows.h"
#include "core/vault/settings.h"

namespace kitewharf::app {
namespace {

using session::VaultSession;

constexpr std::string_view kRelayUrlContextChanged = "vault context changed during relay URL save; retry";

// The id of the vault open in `slot`, if any; a poisoned slot counts as none (the store step
// reports it).
std::optional<Uuid> open_vault_id(const session::SessionSlot& slot) {
  // The guard is released on return, so the caller gets a copy of the id and holds no lock. An
  // empty result never equals a real vault id, so a vault opened later does not match it.
  auto guard = slot.lock();
  if (guard.poisoned() || !guard.contents()) return std::nullopt;
  return guard.contents()->vault().header.vault_id;
}

// A vault_meta result as the command's outcome.
template <class T>
CommandOutcome meta_outcome(Result<T> result) {
  if (!result) return string_error(format_vault_error(result.error()));
  return Json(*result);
}

// Stores have no value to hand back, so success becomes JSON null.
CommandOutcome meta_outcome(Status status) {
  if (!status) return string_error(format_vault_error(status.error()));
  return Json(nullptr);
}

// A command whose body works on the open session by the presence rule.
template <class Body>
CommandSpec presence_command(std::string_view name, Body body) {
  // The body is captured by value because the command is invoked long after this function has
  // returned.
  return CommandSpec{name, CommandKind::Sync, [body](const CommandInput& in) -> CommandOutcome {
                       return with_present_session(in.state.session,
                                                   [&](VaultSession& session) { return body(in, session); });
                     }};
}

// A setter: reads its one argument with `read`, then stores it on the open vault.
template <class Read, class Store>
CommandSpec presence_setter(std::string_view name, Read read, Store store) {
  return CommandSpec{name, CommandKind::Sync, [read, store](const CommandInput& in) -> CommandOutcome {
                       // The argument is read before the slot is locked, so a bad argument gives
                       // its own error even when no vault is open.
                       auto value = read(in.args);
                       if (!value) return string_error(value.error());
                       return with_present_session(in.state.session, [&](VaultSession& session) {
                         return meta_outcome(store(session.vault(), *value));
                       });
                     }};
}

}  // namespace

Json app_settings_record() {
  Json record = Json::object();
  // Constant, not the open vault's URL; a stored URL is answered by get_relay_url.
  record["relay_url"] = "";
  record["lock_timeout_secs"] = static_cast<std::uint64_t>(session::kSessionInactivityTimeout.count());
  return record;
}

void add_settings_commands(Dispatcher& dispatcher, SettingsPlaces places) {
  dispatcher.add(presence_command("get_vault_path", [](const CommandInput&, VaultSession& session) {
    return CommandOutcome(Json(session.vault_path().string()));
  }));
  // The file is loaded on each call, so a path saved while the program runs is seen by the next
  // call. The places are copied into the handler, which outlives this function.
  dispatcher.add({"get_last_vault_path", CommandKind::Sync, [places](const CommandInput&) -> CommandOutcome {
                    if (!places.config_file) return Json("");
                    return Json(load_persisted_config(*places.config_file).last_vault_path);
                  }});
  dispatcher.add(
      {"remember_vault_path_access", CommandKind::Sync, [](const CommandInput& in) -> CommandOutcome {
         // The path is read only so that a missing or wrongly typed argument fails; nothing is
         // kept.
         auto path = in.args.text("path");
         if (!path) return string_error(path.error());
         return Json(nullptr);
       }});
  dispatcher.add(presence_command("get_device_id", [](const CommandInput&, VaultSession& session) {
    return CommandOutcome(Json(session.vault().device_id.to_string()));
  }));
  dispatcher.add({"get_settings", CommandKind::Sync,
                  [](const CommandInput&) -> CommandOutcome { return app_settings_record(); }});
  dispatcher.add(presence_command("get_relay_url", [](const CommandInput&, VaultSession& session) {
    // Unwrapped here instead of through meta_outcome, because a vault without a URL has to answer
    // an empty string.
    auto url = vault::load_relay_url(session.vault());
    if (!url) return string_error(format_vault_error(url.error()));
    return CommandOutcome(Json(url->value_or("")));
  }));
  // The probe runs under no lock, so a locked vault still costs one health request; only a
  // URL whose relay answered its health check is stored. The vault open when the call came
  // is noted first: the URL is stored only into that vault, never into one opened while the
  // probe ran.
  add_catalogue_command(dispatcher, "save_relay_url", [](const CommandInput& in) -> CommandOutcome {
    // Checked first, so a call without a usable argument costs no request.
    auto url = in.args.text("url");
    if (!url) return string_error(url.error());
    const std::optional<Uuid> intended = open_vault_id(in.state.session);
    // Two failures are nested here: the outer result says whether the task itself ran, the inner
    // one whether the relay passed. Only the outer one gets a prefix. The job owns a copy of the
    // text.
    auto probed = run_blocking([text = *url] { return relay_health_check_job(text); });
    if (!probed) return string_error("task join error: " + probed.error());
    if (!*probed) return string_error(probed->error());
    return with_present_session(in.state.session, [&](VaultSession& session) {
      // A slot that is empty by now has already failed as locked. Locking and reopening the same
      // vault during the probe passes, since the ids are equal.
      if (session.vault().header.vault_id != intended) return string_error(kRelayUrlContextChanged);
      // Stores the URL the probe returned, which is the normalised form, not the caller's text.
      return meta_outcome(vault::store_relay_url(session.vault(), **probed));
    });
  });
  dispatcher.add(presence_command("get_auto_relay_sync", [](const CommandInput&, VaultSession& session) {
    return meta_outcome(vault::load_auto_relay_sync(session.vault()));
  }));
  dispatcher.add(presence_setter(
      "set_auto_relay_sync", [](const CommandArgs& args) { return args.boolean("enabled"); },
      [](vault::Vault& v, bool enabled) { return vault::store_auto_relay_sync(v, enabled); }));
  dispatcher.add(
      presence_command("get_auto_relay_sync_interval_secs", [](const CommandInput&, VaultSession& session) {
        return meta_outcome(vault::load_auto_relay_sync_interval(session.vault()));
      }));
  // The number is handed on as given and limited further down: 0 is stored as 30 and 86401 as
  // 86400.
  dispatcher.add(presence_setter(
      "set_auto_relay_sync_interval_secs", [](const CommandArgs& args) { return args.u32("secs"); },
      [](vault::Vault& v, std::uint32_t secs) { return vault::store_auto_relay_sync_interval(v, secs); }));
  dispatcher.add(presence_command("get_p2p_enabled", [](const CommandInput&, VaultSession& session) {
    return meta_outcome(vault::load_p2p_enabled(session.vault()));
  }));
  dispatcher.add(presence_setter(
      "set_p2p_enabled", [](const CommandArgs& args) { return args.boolean("enabled"); },
      [](vault::Vault& v, bool enabled) { return vault::store_p2p_enabled(v, enabled); }));
}

Result<std::int64_t> register_joined_device(store::Database& db, std::string_view device_id,
                                            std::span<const std::uint8_t> exchange_key,
                                            std::span<const std::uint8_t> signing_key,
                                            std::int64_t last_seen) {
  // The initialiser is positional and both keys have the same type, so swapping them would still
  // compile and store each under the other's column.
  if (auto s = store::write_device_row(db, {device_id, exchange_key, signing_key, last_seen}); !s) {
    return tl::unexpected(s.error());
  }
  // Counts the rows of the latest statement, so no other statement may run on this connection
  // between the write and this line.
  return db.changes();
}

CommandOutcome p2p_join_client_missing_error() { return string_error("p2p join client missing"); }

}  // namespace kitewharf::app
