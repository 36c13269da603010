/*
 * Keeps at most one daemon thread per manager: a replacement halts and joins the old thread before
 * starting the next, and a control object shared with the thread carries the halt flag and the
 * wake callback.
 */
#include "apps/desktop/p2p/p2p_manager.h"

#include <algorithm>

namespace kitewharf::p2p {

void record_p2p_peer(P2pState& state, std::string_view peer) {
  if (std::find(state.connected_peers.begin(), state.connected_peers.end(), peer) ==
      state.connected_peers.end())
    state.connected_peers.emplace_back(peer);
}

void DaemonControl::halt() {
  // Set before the wake, so a daemon roused by it already sees the flag; with no waker installed,
  // the flag alone is left.
  halted_.store(true);
  wake();
}

void DaemonControl::wake() {
  std::lock_guard lock(mutex_);
  if (waker_) waker_();
}

void DaemonControl::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

P2pManager::~P2pManager() {
  std::lock_guard lock(daemon_mutex_);
  halt_and_join();
}

// Callers hold daemon_mutex_ through the join, so a body that calls wake_daemon meanwhile would
// deadlock.
void P2pManager::halt_and_join() {
  if (control_) control_->halt();
  if (thread_.joinable()) thread_.join();
  control_.reset();
  ended_.reset();
}

void P2pManager::replace_daemon(std::function<void(std::shared_ptr<DaemonControl>)> body) {
  std::lock_guard lock(daemon_mutex_);
  halt_and_join();
  control_ = std::make_shared<DaemonControl>();
  ended_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([body = std::move(body), control = control_, ended = ended_] {
    body(control);
    // Reached once body returns; until then daemon_alive reports true, even after a halt.
    ended->store(true);
  });
}

void P2pManager::wake_daemon() {
  std::lock_guard lock(daemon_mutex_);
  if (control_) control_->wake();
}

bool P2pManager::daemon_alive() {
  std::lock_guard lock(daemon_mutex_);
  return ended_ && !ended_->load();
}

}  // namespace kitewharf::p2p
