/*
 * Starts, stops and reports the background sync daemon. The commands share one state object held
 * by the manager: a start clears the last run's figures, copies what the daemon needs out of the
 * open vault and hands it over, a stop raises a flag and wakes the daemon, and a status call
 * serializes a snapshot. The start takes the state mutex and the session lock one after the other,
 * in separate scopes.
 */
#include "apps/desktop/commands/p2p_sync.h"

#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/command_records.h"
#include "apps/desktop/commands/session_rules.h"
#include "apps/desktop/p2p/p2p_daemon.h"
#include "core/vault/settings.h"

namespace kitewharf::app {
namespace {

CommandOutcome start_p2p_sync(const CommandInput& in) {
  const std::uint16_t port = *in.args.u16("port");
  std::optional<std::string> peer = *in.args.optional_text("peer");
  // `relay` is read by the catalogue's argument check and has no effect.
  p2p::P2pManager& manager = *in.state.p2p;
  const auto& shared = manager.shared();
  {
    std::lock_guard lock(shared->mutex);
    if (shared->state.running) return string_error(kP2pAlreadyRunningText);
  }
  shared->update([](p2p::P2pState& s) {
    s.local_peer_id.clear();
    s.listen_addrs.clear();
    s.connected_peers.clear();
    s.nat_status.clear();
    s.sync_count = 0;
  });
  auto inputs = std::make_shared<p2p::DaemonInputs>();
  {
    // This scope ends before the daemon is launched, so the session lock is not held across
    // replace_daemon. A poisoned or locked session returns here with the figures already cleared
    // and no daemon launched.
    auto guard = in.state.session.lock();
    if (guard.poisoned()) return string_error(std::string("lock: ").append(session::kPoisonedLockText));
    auto& contents = guard.contents();
    if (!contents) return string_error(session::kVaultLockedText);
    vault::Vault& v = contents->vault();
    inputs->vault_id = v.header.vault_id;
    inputs->device_id = v.device_id;
    // A seed that cannot be read or stored leaves the daemon a random identity.
    if (auto seed = vault::get_or_create_p2p_identity_seed(v)) inputs->seed = std::move(*seed);
  }
  inputs->peer = std::move(peer);
  inputs->port = port;
  inputs->session = in.state.session;
  inputs->shared = shared;
  // stop_p2p_sync leaves this flag set, so it has to be cleared before the launch or the new
  // daemon would begin with a stop already requested.
  shared->stop.store(false);
  // The callable moves the inputs out when it runs, so it is good for one run only.
  manager.replace_daemon([inputs](std::shared_ptr<p2p::DaemonControl> control) {
    inputs->control = std::move(control);
    p2p::run_p2p_daemon_task(std::move(*inputs));
  });
  return Json(nullptr);
}

CommandOutcome stop_p2p_sync(const CommandInput& in) {
  p2p::P2pManager& manager = *in.state.p2p;
  manager.shared()->stop.store(true);
  manager.shared()->update([](p2p::P2pState& s) {
    s.running = false;
    s.connected_peers.clear();
  });
  manager.wake_daemon();  // it reads the flag now rather than at its next tick
  return Json(nullptr);
}

CommandOutcome get_p2p_status(const CommandInput& in) {
  return record_json(P2pStatus(in.state.p2p->shared()->snapshot()));
}

}  // namespace

Json record_json(const P2pStatus& record) {
  Json json{{"running", record.running},           {"local_peer_id", record.local_peer_id},
            {"listen_addrs", record.listen_addrs}, {"connected_peers", record.connected_peers},
            {"nat_status", record.nat_status},     {"sync_count", record.sync_count}};
  // The key is left out, not written as an empty list, when there are no notices.
  if (!record.notices.empty()) json["notices"] = record.notices;
  return json;
}

void add_p2p_sync_commands(Dispatcher& dispatcher) {
  add_catalogue_command(dispatcher, "start_p2p_sync", start_p2p_sync);
  add_catalogue_command(dispatcher, "stop_p2p_sync", stop_p2p_sync);
  add_catalogue_command(dispatcher, "get_p2p_status", get_p2p_status);
}

}  // namespace kitewharf::app
