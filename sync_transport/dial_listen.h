#pragma once
// Listening on every transport at once and dialing a peer address through its derived
// TCP, WebSocket and QUIC candidates.
//
// Dial candidates of an address with text A, in order: A itself; when A names no WebSocket
// ("/ws", which covers "/wss") and contains "/tcp/", A + "/ws"; when A names no QUIC
// ("/quic", which covers "/quic-v1") and contains "/tcp/", A split at the first "/tcp/" into
// prefix and rest, the port being the rest up to its first "/" and the tail what follows
// it: prefix + "/udp/" + port + "/quic-v1" (+ "/" + tail), only when the port is all ASCII
// digits. A derived text that does not parse as a multiaddress is dropped.
//
// Errors are one general text (`SyncTransportError::message`):
//   "dial failed across TCP/QUIC/WebSocket candidates: " + "{candidate}: {error}" joined by "; "
//   "failed to listen on TCP/QUIC/WebSocket: " + "{address}: {error}" joined by "; "
// Thread-safety: as net::Host (its executor's thread only).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "net/host.h"
#include "net/multiaddr.h"

namespace kitewharf::sync_transport {

struct SyncTransportError {
  std::string message;
};
template <class T>
using TransportResult = tl::expected<T, SyncTransportError>;

// The candidates of `address` in dial order (the address first).
[[nodiscard]] std::vector<net::Multiaddr> dial_candidates(const net::Multiaddr& address);
// The same from an address text; a text that does not parse is itself dropped.
[[nodiscard]] std::vector<net::Multiaddr> dial_candidates_of_text(std::string_view address);

// Starts a dial of the first candidate the host accepts. Success means only that a dial
// started; its outcome arrives as a host event.
[[nodiscard]] TransportResult<void> dial_peer_candidates(net::Host& host, const net::Multiaddr& address);

// Listens on "/ip4/0.0.0.0/tcp/{port}", "/ip4/0.0.0.0/udp/{port}/quic-v1" and
// "/ip4/0.0.0.0/tcp/{port}/ws", in this order, and gives the addresses on which listening
// started (bound ports). Fails only when none started.
[[nodiscard]] TransportResult<std::vector<net::Multiaddr>> listen_all_transports(net::Host& host,
                                                                                 std::uint16_t port);
// The same on another IPv4 address (tests listen on 127.0.0.1).
[[nodiscard]] TransportResult<std::vector<net::Multiaddr>> listen_all_transports_on(net::Host& host,
                                                                                    std::string_view ip4,
                                                                                    std::uint16_t port);

}  // namespace kitewharf::sync_transport
