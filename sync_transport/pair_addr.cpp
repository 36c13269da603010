/*
 * Binds the pairing listener and rewrites addresses component by component, handing the input back
 * unchanged when no rewrite applies or the rewritten text does not parse.
 */
#include "sync_transport/pair_addr.h"

#include <string>

#include "core/common/net_interfaces.h"

namespace kitewharf::sync_transport {

net::NetStatus pair_listen_addr(net::Host& host) {
  auto address = net::Multiaddr::parse(kPairListenAddr);
  if (!address) return net::net_fail(address.error());
  auto bound = host.listen(*address);
  if (!bound) return net::net_fail(bound.error());
  return {};
}

net::Multiaddr advertised_pair_addr(const net::Multiaddr& listen) {
  return advertised_pair_addr_with(listen, pick_lan_ipv4());
}

net::Multiaddr advertised_pair_addr_with(const net::Multiaddr& listen, const Ipv4Address& lan) {
  for (const auto& component : listen.components()) {
    if (component.code != net::multiaddr_code::kTcp) continue;
    auto advertised = net::Multiaddr::parse("/ip4/" + lan.to_string() + "/tcp/" + component.value_text());
    return advertised ? *advertised : listen;
  }
  return listen;
}

net::Multiaddr with_p2p_suffix(const net::Multiaddr& address, const net::PeerId& peer) {
  const auto& peer_bytes = peer.bytes();
  for (const auto& component : address.components()) {
    // The value must match too; a /p2p part naming another peer does not stop the append.
    if (component.code == net::multiaddr_code::kP2p && component.value == peer_bytes) return address;
  }
  net::Multiaddr dial = address;
  dial.push_p2p(peer);
  return dial;
}

}  // namespace kitewharf::sync_transport
