/*
 * Registers the command groups with one dispatcher and settles the paths they share. The config
 * file comes from the settings places alone and replaces whatever the auth and pairing places
 * carry. The pending-writes path and the relay places are worked out once and handed to several
 * groups.
 */
#include "apps/desktop/commands/all_commands.h"

#include "apps/desktop/commands/agent_audit.h"
#include "apps/desktop/commands/approvals.h"
#include "apps/desktop/commands/entries.h"
#include "apps/desktop/commands/p2p_sync.h"
#include "apps/desktop/commands/pairing_join.h"
#include "apps/desktop/commands/pending_writes.h"
#include "apps/desktop/commands/trash.h"

namespace kitewharf::app {

void add_all_commands(Dispatcher& dispatcher, const CommandPlaces& places) {
  add_settings_commands(dispatcher, places.settings);
  add_entry_commands(dispatcher);
  add_trash_commands(dispatcher);
  // The one record of writes under way that every export to a user's file enters: the CSV
  // export, the backup export and the agent audit export.
  EntryToolPlaces tools = places.tools;
  // A path given by the caller wins. Otherwise the record lies beside the config file, and without
  // either it stays nullopt.
  if (!tools.pending_writes && places.settings.config_file) {
    tools.pending_writes = places.settings.config_file->parent_path() / kPendingWritesFileName;
  }
  // Copied before the next line moves tools away, as the auth and audit groups need it too.
  const std::optional<std::filesystem::path> pending_writes = tools.pending_writes;
  add_entry_tool_commands(dispatcher, std::move(tools));
  AuthPlaces auth = places.auth;
  auth.config_file = places.settings.config_file;
  auth.pending_writes = pending_writes;
  add_auth_commands(dispatcher, std::move(auth));
  PairingPlaces pairing = places.pairing;
  pairing.config_file = places.settings.config_file;
  add_pairing_host_commands(dispatcher, pairing);
  add_pairing_join_commands(dispatcher, std::move(pairing));
  // Shared ownership lets the handlers keep the relay places after this call.
  auto relay_sync = std::make_shared<const RelaySyncPlaces>(places.relay_sync);
  add_relay_sync_commands(dispatcher, relay_sync);
  add_approval_commands(dispatcher, relay_sync);
  add_agent_audit_commands(dispatcher, pending_writes);
  add_security_check_commands(dispatcher, places.security);
  add_p2p_sync_commands(dispatcher);
}

}  // namespace kitewharf::app
