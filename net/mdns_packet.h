#pragma once
// The DNS messages of libp2p's multicast-DNS discovery (RFC 1035 wire form, RFC 6762 rules):
// the query "_p2p._udp.local PTR" and the response that names a peer
// ("_p2p._udp.local PTR <peer-name>._p2p._udp.local") with its addresses in TXT records of
// "<peer-name>._p2p._udp.local", one "dnsaddr=<multiaddr>/p2p/<id>" string each.
//
// The reader takes any packet from the network: it bounds every count and length by the
// packet's size, follows name compression pointers only backwards and at most 32 times,
// caps names at 255 bytes, and refuses trailing garbage inside a record. From a response it
// keeps the TXT strings that are "dnsaddr=" followed by a multiaddress ending in /p2p/<id>;
// others (other services, unparsable addresses) are skipped, not errors.
// Stateless; thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"

namespace kitewharf::net {

inline constexpr std::string_view kMdnsServiceName = "_p2p._udp.local";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsGroup = "224.0.0.251";

struct MdnsAddress {
  PeerId peer;
  Multiaddr address;  // with its /p2p/<id>
  std::uint32_t ttl_seconds = 0;
  friend bool operator==(const MdnsAddress&, const MdnsAddress&) = default;
};

struct MdnsPacket {
  bool is_response = false;
  bool asks_for_peers = false;         // a query with the question "_p2p._udp.local PTR"
  std::vector<MdnsAddress> addresses;  // responses: every dnsaddr found, in order
};

[[nodiscard]] std::vector<std::uint8_t> build_mdns_query();
// `peer_name`: one DNS label (1..63 bytes). `addresses` without /p2p (it is appended); an
// address whose TXT string would pass 255 bytes is left out.
[[nodiscard]] std::vector<std::uint8_t> build_mdns_response(std::string_view peer_name, const PeerId& peer,
                                                            const std::vector<Multiaddr>& addresses,
                                                            std::uint32_t ttl_seconds);
// Errors: InvalidData naming what is malformed.
[[nodiscard]] NetResult<MdnsPacket> parse_mdns_packet(std::span<const std::uint8_t> packet);

}  // namespace kitewharf::net
