#pragma once
// The peer-to-peer sync daemon: one libp2p peer built from the vault's identity seed,
// listening on TCP, QUIC and WebSocket on one port, finding the other devices of the vault on
// the local network by multicast DNS and exchanging sync messages with them.
//
//   run_p2p_daemon_task(std::move(inputs));   // on the daemon's own thread, until stopped
//
// Parts, one file each: the peer table (peer_table.h), the dial pump (dial_pump.h), the vault's
// side of each exchange under the session lock (exchange_turn.h), the log (daemon_log.h); this
// file's daemon holds its loop, the transport's events and its peers' membership.
//
// Design (one daemon's life):
//   Starting  setup: identity, host (TCP/QUIC/WebSocket, Noise, Yamux; 10 s upgrade limit,
//             30 s idle limit), SyncBehaviour (mDNS 15 s records, a query every 5 s, IPv4;
//             request-response with a 60 s time-out, 100 streams per connection), listen on
//             all three transports; any failure ends the daemon with that error.
//   Running   `running` true. One event loop on this thread handles transport events and a
//             3-second tick. Each peer gets at most one request in flight and at most one per
//             10 s, except that a peer announcing more checkpoints is asked at the next tick
//             and a newly discovered peer (or a device of the vault whose request came first)
//             is asked at once.
//   Peer table  follows multicast DNS: a record goes once the discovery holds its peer no
//             more and it has no connection, request or dial, checked when one of its
//             addresses expires or is pushed out and at every tick, so no order of events
//             leaves a record behind. Where a peer can be reached is the discovery's alone
//             (no copy in the record). At most 256 records; a newcomer never pushes out one
//             whose peer the discovery holds, a verified device is protected in the discovery
//             too, and an address a dial proved stays against other answers.
//   Dialing   the daemon dials peers itself (never the stack on a request's behalf), as
//             DialPolicy (dial_policy.h) allows: one address a few times a minute with backoff
//             after failures, peers not yet known as devices of the vault at a bounded rate,
//             known devices first and on their own count, each peer at a bounded rate of its
//             own, up to four of its addresses at once; a failed dial or a newly heard address
//             leaves it due. A request goes out once connected, whatever dial is under way.
//   Log       lines of one kind are rate-limited together (LogLimiter).
//   Index     the search index is rebuilt after an exchange that applied operations, after
//             the answer was sent; one that applied none only passes the vault's own
//             inactivity gate, which the rebuild would have passed.
//   Ended     the shared stop flag or the daemon's own halt is read at the top of the next
//             loop turn (a tick or an event, or a wake from the commands): `running` false,
//             `connected_peers` emptied, swarm, peer table and timer dropped.
// Invariants:
//   1. The state mutex is taken only for short updates and never while the session lock is
//      held; the session lock is held for the whole sync-engine call and index rebuild, except
//      for the approval folders' part, which other local users can fill or lock: the records a
//      message carries are listed before it is built, and those a message brought are merged
//      after it was applied (and after the answer went), without the lock
//      (core/vault_sync/approval_folders.h, the relay sync's own functions).
//   2. The daemon serves only the vault it was started for: every step under the session lock
//      first compares the open vault's id with its own, and another vault counts as no vault.
//   3. A request is answered only when it names this vault and comes from an active device of
//      it that signed its checkpoint tip and a contact statement naming this connection's two
//      peer ids (core/vault_sync/contact.h); anything else gets a refusal that carries nothing
//      of the vault (but, for a requester that showed on the connection the key of an
//      admission a revocation took back, that revocation: core/vault_sync/lost_admission.h).
//      Every request the daemon sends carries such a statement, signed anew for
//      the peer it goes to. In the other direction, the daemon's own requests carry vault data
//      (operations, checkpoints, approvals, audits) only to a peer whose request passed that
//      test, and only while its device is still active (checked under the lock the request
//      is built in); any other peer (one just discovered, another vault) gets a request with
//      ids, version vector and checkpoint tip only; a failed request to a peer makes the next
//      one such a request again. A peer refused (another vault, a device the vault does not
//      accept) is sent nothing while it is refused, nor is one whose device is revoked here.
//      What a peer is sent is the core's one decision (core/vault_sync/peer_request.h).
//   4. The daemon never refreshes the session's activity time.
//   5. A request body is read in full only from a peer id that passed the test of 3 before
//      (peer_standing.h): any other peer's is read only up to a first contact's small size,
//      and one refused for another vault or an unaccepted device is not read at all for a
//      while; the answer to the daemon's own request is read the same way (a peer not yet
//      known as a device gets no more room for its answer than a stranger for its request);
//      request bodies, answers and the streams' receive buffers together stay within the
//      host's one budget.
//   6. An answer to the daemon's own request is applied only from a member (3, 5) that answers
//      as the device it showed itself to be, while that device is active: the request's
//      statement binds the connection's two peer ids, whose keys the handshake proved, so the
//      answer on a connection of that peer id comes from that device. Anyone else's answer is
//      dropped whole, with a line "P2P: answer from {} not applied: {}"; the peer is asked
//      again once its own request admits it. A member's refusal goes the same road: what it
//      shows of this device's lost admission is kept for the status.
//   7. Membership follows the vault's devices: at each tick, after each exchange that applied
//      operations, and when a request is built, a member whose device is no longer active is
//      dropped, sent nothing more, and its connections are closed. Its next request is read
//      as a stranger's and refused with the revocations of it (core/vault_sync/revoked_peer.h),
//      so that it learns within a request why; it is not read again for a while after that.
// Log lines go to standard error (or the inputs' sink); no line for successful exchanges.
//
// Thread-safety: all of it runs on the calling thread. Secrets: the identity seed is copied
// into the key pair only and wiped with the inputs.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "apps/desktop/p2p/p2p_manager.h"
#include "core/agent/approval_record.h"
#include "core/common/uuid.h"
#include "core/crdt/vv.h"
#include "core/crypto/secret.h"
#include "core/records/sync_messages.h"
#include "core/session/session.h"
#include "core/vault_sync/contact.h"

namespace kitewharf::p2p {

// Settings of one daemon that its callers never change but tests may.
struct DaemonTiming {
  std::chrono::milliseconds tick{3'000};
  std::chrono::milliseconds request_interval{10'000};
  // How long a refused peer is not read (peer_standing.h, StandingLimits).
  std::chrono::milliseconds refusal_memory{60'000};
};

struct DaemonInputs {
  std::optional<std::string> peer;  // an address to dial once, if it parses
  std::uint16_t port = 0;
  Uuid vault_id{};
  Uuid device_id{};
  std::optional<crypto::SecretBytes> seed;  // 32 bytes; none: a fresh random identity
  session::SessionSlot session;
  std::shared_ptr<P2pShared> shared;
  std::shared_ptr<DaemonControl> control;  // the daemon's own halt; may be null
  DaemonTiming timing{};
  // Where log lines go; empty: standard error.
  std::function<void(const std::string&)> log;
};

// Setup and the loop; success after a stop, or the setup error's text.
[[nodiscard]] tl::expected<void, std::string> run_p2p_daemon(DaemonInputs inputs);

// The daemon task: runs run_p2p_daemon and, on a setup error, prints "P2P daemon error: {}"
// and sets `running` false.
void run_p2p_daemon_task(DaemonInputs inputs);

// The text of a vault that is open in the session but is not the daemon's.
inline constexpr std::string_view kOtherVaultOpenText = "another vault is open";

// How many daemons of this process are past their setup and not yet ended.
[[nodiscard]] std::size_t running_daemon_count();

// What the daemon of this process is doing, for tests and diagnostics: the records in its
// peer table, and the dials it started since the process began.
struct DaemonCounters {
  std::size_t peers = 0;
  std::uint64_t dials = 0;
};
[[nodiscard]] DaemonCounters daemon_counters();

// The IPv4 addresses of this machine's interfaces that are up and can multicast, loopback
// excluded: where multicast DNS runs.
[[nodiscard]] std::vector<std::string> multicast_interfaces();

}  // namespace kitewharf::p2p
