#pragma once
// Multiaddresses in their text form ("/ip4/127.0.0.1/tcp/4001/p2p/12D3Koo...") and binary form
// (per component: varint protocol code, then the value — fixed size, or varint length and
// bytes). Known protocols: ip4, ip6, ip6zone, dns, dns4, dns6, dnsaddr, tcp, udp, tls, sni,
// noise, quic, quic-v1, webtransport, ws, wss, p2p (also read as ipfs), p2p-circuit.
// The empty multiaddress is "/" in text and no bytes in binary form.
// Parsing checks every value (address syntax, port range, peer id multihash, host names
// without '/'); a multiaddress that parsed always prints and re-parses to the same value.
// Plain values; thread-compatible.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "net/peer_id.h"

namespace kitewharf::net {

namespace multiaddr_code {
inline constexpr std::uint32_t kIp4 = 4;
inline constexpr std::uint32_t kTcp = 6;
inline constexpr std::uint32_t kIp6 = 41;
inline constexpr std::uint32_t kIp6Zone = 42;
inline constexpr std::uint32_t kDns = 53;
inline constexpr std::uint32_t kDns4 = 54;
inline constexpr std::uint32_t kDns6 = 55;
inline constexpr std::uint32_t kDnsAddr = 56;
inline constexpr std::uint32_t kUdp = 273;
inline constexpr std::uint32_t kP2pCircuit = 290;
inline constexpr std::uint32_t kP2p = 421;
inline constexpr std::uint32_t kTls = 448;
inline constexpr std::uint32_t kSni = 449;
inline constexpr std::uint32_t kNoise = 454;
inline constexpr std::uint32_t kQuic = 460;
inline constexpr std::uint32_t kQuicV1 = 461;
inline constexpr std::uint32_t kWebTransport = 465;
inline constexpr std::uint32_t kWs = 477;
inline constexpr std::uint32_t kWss = 478;
}  // namespace multiaddr_code

struct MultiaddrComponent {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> value;  // binary value; empty for protocols without one

  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] std::string value_text() const;  // "" for protocols without a value
  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;

  // Errors: InvalidData naming the protocol or value that failed.
  [[nodiscard]] static NetResult<Multiaddr> parse(std::string_view text);
  [[nodiscard]] static NetResult<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;

  [[nodiscard]] const std::vector<MultiaddrComponent>& components() const { return components_; }
  [[nodiscard]] bool empty() const { return components_.empty(); }

  // Component builders: the values are already valid, so these cannot fail.
  Multiaddr& push_ip4(const std::array<std::uint8_t, 4>& address);
  Multiaddr& push_ip6(const std::array<std::uint8_t, 16>& address);
  Multiaddr& push_tcp(std::uint16_t port);
  Multiaddr& push_p2p(const PeerId& peer);

  // The peer id of the last /p2p component, if any.
  [[nodiscard]] std::optional<PeerId> peer_id() const;
  // The address without a trailing /p2p component.
  [[nodiscard]] Multiaddr without_trailing_p2p() const;
  // True when some component has this protocol code.
  [[nodiscard]] bool has(std::uint32_t code) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace kitewharf::net
