/*
 * Lists the IPv4 and IPv6 addresses of the host's interfaces through getifaddrs, and hands that
 * result, failure included, to the LAN address choice.
 */
#include "core/common/net_interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace kitewharf {

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return fail(VaultError::io_from_errno());
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // An interface without an address can still have an entry, with a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // Copied out rather than read through a cast pointer, so alignment and aliasing do not
      // matter.
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      Ipv4Address address;
      std::memcpy(address.octets.data(), &sin.sin_addr.s_addr, 4);  // network order = octet order
      out.emplace_back(address);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      Ipv6Address address;
      // Only the 16 address bytes are kept; the scope id is dropped.
      std::memcpy(address.bytes.data(), sin6.sin6_addr.s6_addr, 16);
      out.emplace_back(address);
    }
  }
  return out;
}

Ipv4Address pick_lan_ipv4() { return pick_lan_ipv4_from(list_interface_addresses()); }

}  // namespace kitewharf
