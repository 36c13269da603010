// libFuzzer target: the multicast-DNS packet reader. Every address it reports must carry the
// peer id it is reported for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/mdns_packet.h"

using namespace kitewharf::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = parse_mdns_packet(std::span<const std::uint8_t>(data, size));
  if (!packet) return 0;
  for (const auto& a : packet->addresses)
    if (a.address.peer_id() != a.peer) std::abort();
  return 0;
}
