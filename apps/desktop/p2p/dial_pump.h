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
// request interval. A dial that ended sends the request over the new connection, or logs
// "P2P: sync with {} failed: {}" and the peer waits for the request interval.
//
// Thread-safety: the daemon's thread (its io_context) only. Secrets: none.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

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

  DialPump(boost::asio::io_context& io, std::shared_ptr<net::Host> host, PeerTable& table, DaemonLog& log,
           Request request)
      : io_(io), host_(std::move(host)), table_(table), log_(log), request_(std::move(request)) {}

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
  DialPolicy policy_;
  bool posted_ = false;  // a pump waits in the loop
  bool stopped_ = false;
};

// How many dials the pumps of this process started.
[[nodiscard]] std::uint64_t dials_started();

}  // namespace kitewharf::p2p
