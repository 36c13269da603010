#pragma once
// The peer-to-peer sync commands: `start_p2p_sync` starts the daemon for the open vault,
// `stop_p2p_sync` asks it to stop, `get_p2p_status` reports the shared state (the P2pStatus
// record below).
// Each takes the state mutex only for its short steps and never together with the session
// lock. Thread-safety: the bodies run on the runtime's worker threads.

#include "apps/desktop/commands/dispatcher.h"
#include "apps/desktop/p2p/p2p_manager.h"

namespace kitewharf::app {

inline constexpr std::string_view kP2pAlreadyRunningText = "P2P daemon is already running";

// The peer-to-peer status: a copy of the shared daemon state, written as the compact object
// {"running","local_peer_id","listen_addrs","connected_peers","nat_status","sync_count"}, and
// "notices" after them when the last exchange left any (vault_sync/sync_notices.h).
using P2pStatus = p2p::P2pState;
[[nodiscard]] Json record_json(const P2pStatus& record);

void add_p2p_sync_commands(Dispatcher& dispatcher);

}  // namespace kitewharf::app
