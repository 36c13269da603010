#pragma once
// The addresses of the pairing host on the local network:
//   pair_listen_addr      the host listens on "/ip4/0.0.0.0/tcp/0" (every IPv4 interface, a
//                         port the system picks).
//   advertised_pair_addr  what the session code tells the joiner: "/ip4/{LAN address}/tcp/{port}"
//                         with the port of the listen address's first TCP component and the
//                         address of pick_lan_ipv4 (core/common/net_interfaces.h), whatever
//                         interface the listen address names; a listen address without TCP
//                         (or a text that does not parse) is answered unchanged. No /p2p part:
//                         the peer id travels in the code on its own.
//   with_p2p_suffix       what the joiner dials: the address unchanged when some /p2p component
//                         (at any position) names `peer`, else the address + "/p2p/{peer}".
// Pure functions except pair_listen_addr (binds a socket on the host's thread) and the
// interface listing behind advertised_pair_addr; thread-safe otherwise.

#include "core/common/ordering.h"
#include "net/error.h"
#include "net/host.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"

namespace kitewharf::sync_transport {

inline constexpr const char* kPairListenAddr = "/ip4/0.0.0.0/tcp/0";

// Asks the host to listen on kPairListenAddr. The error is the stack's, unchanged. Call on the
// host's thread.
[[nodiscard]] net::NetStatus pair_listen_addr(net::Host& host);

// The address to advertise for `listen`, with the LAN address chosen now.
[[nodiscard]] net::Multiaddr advertised_pair_addr(const net::Multiaddr& listen);
// The same with the LAN address given (the rule without the interface listing).
[[nodiscard]] net::Multiaddr advertised_pair_addr_with(const net::Multiaddr& listen, const Ipv4Address& lan);

[[nodiscard]] net::Multiaddr with_p2p_suffix(const net::Multiaddr& address, const net::PeerId& peer);

}  // namespace kitewharf::sync_transport
