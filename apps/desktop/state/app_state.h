#pragma once
// The shared state that program start creates once and every command may take: the
// unlocked-vault session slot, the relay sync gate and the peer-to-peer sync state. Commands
// receive it from the dispatcher, never from the page.
//
// Thread-safety: the members are shared handles with their own locks.

#include <memory>

#include "apps/desktop/p2p/p2p_manager.h"
#include "apps/desktop/state/sync_gate.h"
#include "core/session/session.h"

namespace kitewharf::app {

struct AppState {
  session::SessionSlot session;  // command parameter key `state`
  SyncGate sync_gate;            // command parameter key `syncGate`: one relay sync at a time
  // The peer-to-peer sync state and daemon (command parameter key `p2p`).
  std::shared_ptr<p2p::P2pManager> p2p = std::make_shared<p2p::P2pManager>();
};

}  // namespace kitewharf::app
