#pragma once
// The loopback bridge server: serves the browser extension (through the native-messaging host)
// on 127.0.0.1, on a port the system chooses.
//
// Each connection carries one exchange: an auth frame with the token, a request frame, at most
// one reply frame, then the server closes it (frame.h, dispatch.h). Replies to auth failures
// carry id 0: "IPC auth read failed: {why}" when the auth frame cannot be read (the stream
// ended: "failed to fill whole buffer"; too large: "IPC message too large"; the time limit:
// "timed out"), then the texts of dispatch.h. A request frame that cannot be read (early end,
// too large, time limit) closes the connection without a reply.
//
// Design (bounded work whatever a peer does):
//   1. One I/O thread runs all sockets asynchronously; methods run on a fixed pool of
//      `worker_threads` threads (they may wait for the session lock or decrypt), never one
//      thread per connection.
//   2. Only this user's clients count: at accept, a connection whose client socket another
//      user owns (its /proc/net/tcp entry, desktop_peer.h) is closed at once, before it is
//      counted, so another local user flooding the port costs the browser's host nothing
//      (`admit_peer` replaces that check in tests). Of the rest at most `max_connections` are
//      open. A new connection at the cap first closes the oldest one still waiting for its auth
//      frame (so silent or slow peers cannot lock an honest client out); when every open
//      connection is already authenticated the new one is closed at once (refused).
//   3. The auth frame may declare at most 256 bytes; the 4 MiB request limit applies only after
//      the token matched, and payload buffers grow with the bytes received, never with the
//      declared length.
//   4. One time limit (`exchange_timeout`, 30 s) covers the whole exchange from accept to the
//      reply, so a client trickling one byte at a time is cut off.
//   5. Rate limits are the process-wide table unless another is given.
// Accept errors are logged as "IPC accept error: {}" and retried after a short pause.
//
// Lifecycle: constructed idle; `start` binds and starts the threads; `stop` (also run by the
// destructor) closes the listener and every connection and joins all threads. Not restartable.
// Thread-safety: start/stop from one thread; `port` and `open_connections` from any.
// Secrets: reply texts that carry credentials are zero-filled after they are written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "apps/desktop/bridge/rate_limits.h"
#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/vault_error.h"
#include "core/session/session.h"

namespace kitewharf::bridge {

struct BridgeServerOptions {
  std::size_t max_connections = 64;
  std::size_t worker_threads = 4;
  std::chrono::milliseconds exchange_timeout{30'000};
  std::string auth_token;                  // empty: ipc_auth_token()
  RpcRateLimits* rate_limits = nullptr;    // null: RpcRateLimits::process()
  const Clock* clock = &system_clock();    // one-time codes, ticket expiry
  RandomSource* random = &os_random();     // entry ids, generated passwords
  std::filesystem::path fill_ticket_path;  // empty: browser_fill_ticket_path()
  std::ostream* diagnostics = nullptr;     // null: standard error
  // Whether the accepted socket `fd` may be served; null: its client is of this user.
  std::function<bool(int fd)> admit_peer;
};

class BridgeServer {
 public:
  // Takes a share of the slot; nothing is bound yet.
  explicit BridgeServer(const session::SessionSlot& slot, BridgeServerOptions options = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1 with port 0 and starts serving; returns the bound port. Errors: `Io` with
  // the system's error of the bind or of reading the bound address. Called once.
  [[nodiscard]] Result<std::uint16_t> start();
  // Stops serving and joins every thread; safe to call twice.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // Connections open right now (for tests and diagnostics).
  [[nodiscard]] std::size_t open_connections() const;
  // Waits until at most `at_most` connections are open, woken by each close; false when
  // `bound` passed first (for tests).
  [[nodiscard]] bool wait_for_open_connections(std::size_t at_most, std::chrono::milliseconds bound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kitewharf::bridge
