#pragma once
// The daemon's dial pump: the daemon dials peers itself (never the stack on a request's
// behalf), as DialPolicy (dial_policy.h) allows, and a request goes out once connected.
//
//   pump.pump();       // starts the dials of the records marked `due`
//   pump.schedule();   // one pump at the next loop turn, however often asked before it
//
// Order: peers known as devices of the vault first, then the others oldest first (each
// record's standing looked up once per pump, never inside the sort). A peer that connected
// to us meanwhile gets its request at once; one that cannot be dialed now stays due for a
// later turn (a tick, a finished dial, a discovery); one with no address to dial waits for the
// request interval. A peer's addresses are the discovery's (`Addresses`), in its order
// (confirmed first, then each sender's in turn); anyone on the link can name a peer's id with
// addresses of their choosing, so up to kDialsPerRound of them are dialed at once, and one that
// never answers holds no other back. A dial that connects sends the request over the new
// connection (unless one went already) and tells the discovery the address reached the peer
// (`Reached`); a failed one logs "P2P: sync with {} failed: {}" and leaves the peer due, so that
// its other addresses (and those discovered later) are dialed as the policy lets them: each
// address a few times a minute with backoff, each peer at a bounded rate (dial_policy.h).
//
// Thread-safety: the daemon's thread (its io_context) only. Secrets: none.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "apps/desktop/p2p/daemon_log.h"
#include "apps/desktop/p2p/dial_policy.h"
#include "apps/desktop/p2p/peer_table.h"
#include "net/host.h"

namespace kitewharf::p2p {

class DialPump {
 public:
  // Sends a request to the record's peer over its connection; gives whether one went.
  using Request = std::function<bool(PeerSyncState&)>;
  // Where the discovery says a peer can be reached, in the order to dial.
  using Addresses = std::function<std::vector<net::Multiaddr>(const net::PeerId&)>;
  // A dial of the address reached the peer.
  using Reached = std::function<void(const net::PeerId&, const net::Multiaddr&)>;

  DialPump(boost::asio::io_context& io, std::shared_ptr<net::Host> host, PeerTable& table, DaemonLog& log,
           Request request, Addresses addresses, Reached reached)
      : io_(io),
        host_(std::move(host)),
        table_(table),
        log_(log),
        request_(std::move(request)),
        addresses_(std::move(addresses)),
        reached_(std::move(reached)) {}

  void pump();
  // One pump for all the records heard until the loop gets to it: a flood of multicast DNS
  // costs a pump per loop turn, not one per record.
  void schedule();
  // No dial that ends from now on touches the table (the daemon ends).
  void stop() { stopped_ = true; }

 private:
  boost::asio::awaitable<void> dial(net::Multiaddr address, DialPolicy::Target target);

  boost::asio::io_context& io_;
  std::shared_ptr<net::Host> host_;
  PeerTable& table_;
  DaemonLog& log_;
  Request request_;
  Addresses addresses_;
  Reached reached_;
  DialPolicy policy_;
  bool posted_ = false;  // a pump waits in the loop
  bool stopped_ = false;
};

// Dials of one peer at once.
inline constexpr std::size_t kDialsPerRound = 4;

// How many dials the pumps of this process started.
[[nodiscard]] std::uint64_t dials_started();

}  // namespace kitewharf::p2p
