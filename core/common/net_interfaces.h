#pragma once
// The machine's interface addresses, read through getifaddrs, and the LAN address choice over
// them. This is the only part of the LAN address rule that calls the operating system; the
// rule itself is `pick_lan_ipv4_from` (core/common/ordering.h).
//
// Thread-safety: both functions are safe from any thread (getifaddrs allocates its own list).

#include <vector>

#include "core/common/ordering.h"
#include "core/common/vault_error.h"

namespace kitewharf {

// Every IPv4 and IPv6 address of every interface, in the order getifaddrs lists them. Entries
// without an address and of other families (link-layer) are left out; the interface's up or
// down state is not looked at. Error: `Io` with errno when getifaddrs fails.
[[nodiscard]] Result<std::vector<InterfaceAddress>> list_interface_addresses();

// `pick_lan_ipv4_from(list_interface_addresses())`: 127.0.0.1 when the listing fails or offers
// no usable address.
[[nodiscard]] Ipv4Address pick_lan_ipv4();

}  // namespace kitewharf
