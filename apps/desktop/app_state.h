#pragma once
// The shared state that program start creates once and every command may take: the
// unlocked-vault session slot and the relay sync gate. Commands receive it from the dispatcher, never from
// the page.
//
// Thread-safety: the members are shared handles with their own locks.

#include "apps/desktop/commands/sync_gate.h"
#include "core/session/session.h"

namespace kitewharf::app {

struct AppState {
  session::SessionSlot session;  // command parameter key `state`
  SyncGate sync_gate;            // command parameter key `syncGate`: one relay sync at a time
};

}  // namespace kitewharf::app
