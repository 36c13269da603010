#pragma once
// The settings commands and the small services the vault lifecycle and pairing commands use.
//
// Commands (synchronous unless marked; session rule in brackets, session_rules.h):
//   get_vault_path [presence]                     the open session's vault folder, as text
//   get_last_vault_path [none]                    config.json's last_vault_path, "" when none
//   remember_vault_path_access(path) [none]       null; the path is read and dropped
//   get_device_id [presence]                      the vault's device id, hyphenated lower case
//   get_settings [none]                           {"relay_url":"","lock_timeout_secs":300}
//   get_relay_url [presence]                      vault_meta relay_url, "" when none
//   save_relay_url(url) [presence], async        probes the relay's /health on the blocking pool
//                                                 (relay_health_check_job), then stores the
//                                                 normalised URL; the probe's error text unchanged,
//                                                 "task join error: ..." when the probe task fails
//   get_auto_relay_sync [presence]                vault_meta auto_relay_sync, true only for "1"
//   set_auto_relay_sync(enabled) [presence]       stores "1" or "0"
//   get_auto_relay_sync_interval_secs [presence]  stored seconds, 60 when unreadable, clamped to 30..86400
//   set_auto_relay_sync_interval_secs(secs) [presence]  stores max(30, min(secs, 86400))
//   get_p2p_enabled [presence]                    vault_meta p2p_enabled, true only for "1"
//   set_p2p_enabled(enabled) [presence]           stores "1" or "0"; starts or stops nothing
// A vault_meta failure answers the vault error's text ("database error: ..."); a failed
// store leaves the previous value.
//
// The configuration file used by get_last_vault_path is config.json (persisted_config.h);
// `SettingsPlaces` lets tests point it elsewhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "apps/desktop/commands/dispatcher.h"
#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::app {

struct SettingsPlaces {
  std::optional<std::filesystem::path> config_file;  // nullopt: no configuration file
};

// Adds the settings commands to `dispatcher`; config.json is looked for at `places`.
void add_settings_commands(Dispatcher& dispatcher, SettingsPlaces places);

// `get_settings`'s fixed record.
[[nodiscard]] Json app_settings_record();

// Enters a newly joined device into `devices` (device_id, exchange_key, signing_key,
// last_seen bound to ?1..?4, revoked 0). Appends no operation. Gives the number of changed
// rows, or a Database error (such as a row with that id already present).
[[nodiscard]] Result<std::int64_t> register_joined_device(store::Database& db, std::string_view device_id,
                                                          std::span<const std::uint8_t> exchange_key,
                                                          std::span<const std::uint8_t> signing_key,
                                                          std::int64_t last_seen);

// The failure "p2p join client missing".
[[nodiscard]] CommandOutcome p2p_join_client_missing_error();

}  // namespace kitewharf::app
