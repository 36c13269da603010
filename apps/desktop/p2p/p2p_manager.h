#pragma once
// The one process-wide peer-to-peer sync state: what `get_p2p_status` reports, the stop flag
// the commands raise, and the daemon thread itself.
//
// Design:
//  1. `P2pShared` is what the daemon and the commands share: the `P2pState` under a mutex
//     (short updates only, never taken together with the session lock) and the stop flag
//     (an atomic the commands write and the daemon reads once per loop turn).
//  2. `P2pManager` owns the daemon thread. At most one daemon is alive: a start first halts
//     the previous daemon (one still starting, or one whose stop it has not read yet) and
//     joins it, so the new daemon is the only one and serves the vault open at that start.
//     A daemon's halt is its own signal, separate from the shared stop flag.
//  3. The manager's destructor halts and joins the daemon; the daemon holds only `P2pShared`,
//     so the manager is dropped with the program state.
//
// Thread-safety: every member is safe to use from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kitewharf::p2p {

struct P2pState {
  std::string local_peer_id;
  std::vector<std::string> listen_addrs;
  std::vector<std::string> connected_peers;
  std::string nat_status;
  std::uint64_t sync_count = 0;
  bool running = false;
  // The vault's sync notices after the last exchange (vault_sync/sync_notices.h).
  std::vector<std::string> notices;
};

// Appends `peer` to `connected_peers` unless an equal text is already there.
void record_p2p_peer(P2pState& state, std::string_view peer);

struct P2pShared {
  std::mutex mutex;
  P2pState state;
  std::atomic<bool> stop{false};
  std::condition_variable changed;  // notified after every `update`

  // A copy of the state, taken under the mutex.
  [[nodiscard]] P2pState snapshot() {
    std::lock_guard lock(mutex);
    return state;
  }

  // Changes the state under the mutex, then wakes whoever waits on it (`wait_for`).
  template <class Change>
  void update(Change&& change) {
    {
      std::lock_guard lock(mutex);
      change(state);
    }
    changed.notify_all();
  }

  // Waits at most `limit` until `done(state)` holds, woken by each `update`; answers whether
  // it held. `done` runs under the mutex, so it must take no other lock.
  template <class Done>
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds limit, Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(std::as_const(state)); });
  }
};

// One daemon's own halt signal and its way of being woken from another thread.
class DaemonControl {
 public:
  // Marks the daemon halted and wakes it.
  void halt();
  [[nodiscard]] bool halted() const { return halted_.load(); }
  // Wakes the daemon so that it reads its flags now rather than at its next tick.
  void wake();
  // Set by the daemon while its event loop runs (cleared before the loop goes away).
  void set_waker(std::function<void()> waker);

 private:
  std::atomic<bool> halted_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

class P2pManager {
 public:
  P2pManager() : shared_(std::make_shared<P2pShared>()) {}
  ~P2pManager();
  P2pManager(const P2pManager&) = delete;
  P2pManager& operator=(const P2pManager&) = delete;

  [[nodiscard]] const std::shared_ptr<P2pShared>& shared() const { return shared_; }

  // Halts and joins the previous daemon, if any, then runs `body` on a new thread with a
  // fresh control; `body` is the whole daemon task.
  void replace_daemon(std::function<void(std::shared_ptr<DaemonControl>)> body);
  // Wakes the current daemon (after the stop flag was raised), without waiting for it.
  void wake_daemon();
  // Whether a daemon thread exists that has not ended yet.
  [[nodiscard]] bool daemon_alive();

 private:
  void halt_and_join();

  std::shared_ptr<P2pShared> shared_;
  std::mutex daemon_mutex_;
  std::thread thread_;
  std::shared_ptr<DaemonControl> control_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace kitewharf::p2p
