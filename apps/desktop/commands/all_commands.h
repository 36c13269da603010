#pragma once
// Fills the dispatcher with every command group. Each group lives in its own file and adds
// its commands with one `add_*_commands` call here.

#include "apps/desktop/commands/auth.h"
#include "apps/desktop/commands/dispatcher.h"
#include "apps/desktop/commands/entry_tools.h"
#include "apps/desktop/commands/pairing_host.h"
#include "apps/desktop/commands/relay_sync.h"
#include "apps/desktop/commands/security_checks.h"
#include "apps/desktop/commands/settings.h"

namespace kitewharf::app {

struct CommandPlaces {
  SettingsPlaces settings;
  EntryToolPlaces tools;
  AuthPlaces auth;        // its config_file is taken from `settings`
  PairingPlaces pairing;  // its config_file is taken from `settings`
  RelaySyncPlaces relay_sync;
  SecurityCheckPlaces security;
};

void add_all_commands(Dispatcher& dispatcher, const CommandPlaces& places);

}  // namespace kitewharf::app
