/*
 * Converts multiaddresses between text, binary form and a list of components, each a protocol code
 * with its value in binary. One protocol table serves both directions: a row's value kind decides
 * how text is encoded, how many bytes the binary form takes and how the value prints. Parsing
 * checks a value before its component joins the list and gives up at the first error without a
 * partial result. Printing relies on that, reading stored IP addresses and ports without testing
 * their size again.
 */
#include "net/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "net/varint.h"

namespace kitewharf::net {
namespace {

namespace mc = multiaddr_code;

// A new kind needs a case in value_from_text and value_text, and one in fixed_size if its size is
// fixed, since the default there makes it length-prefixed.
enum class ValueKind { None, Ip4, Ip6, Port, Text, PeerIdValue };

struct ProtocolInfo {
  std::uint32_t code;
  std::string_view name;
  ValueKind kind;
};

constexpr std::array kProtocols = {
    ProtocolInfo{mc::kIp4, "ip4", ValueKind::Ip4},
    ProtocolInfo{mc::kTcp, "tcp", ValueKind::Port},
    ProtocolInfo{mc::kIp6, "ip6", ValueKind::Ip6},
    ProtocolInfo{mc::kIp6Zone, "ip6zone", ValueKind::Text},
    ProtocolInfo{mc::kDns, "dns", ValueKind::Text},
    ProtocolInfo{mc::kDns4, "dns4", ValueKind::Text},
    ProtocolInfo{mc::kDns6, "dns6", ValueKind::Text},
    ProtocolInfo{mc::kDnsAddr, "dnsaddr", ValueKind::Text},
    ProtocolInfo{mc::kUdp, "udp", ValueKind::Port},
    ProtocolInfo{mc::kP2pCircuit, "p2p-circuit", ValueKind::None},
    ProtocolInfo{mc::kP2p, "p2p", ValueKind::PeerIdValue},
    ProtocolInfo{mc::kTls, "tls", ValueKind::None},
    ProtocolInfo{mc::kSni, "sni", ValueKind::Text},
    ProtocolInfo{mc::kNoise, "noise", ValueKind::None},
    ProtocolInfo{mc::kQuic, "quic", ValueKind::None},
    ProtocolInfo{mc::kQuicV1, "quic-v1", ValueKind::None},
    ProtocolInfo{mc::kWebTransport, "webtransport", ValueKind::None},
    ProtocolInfo{mc::kWs, "ws", ValueKind::None},
    ProtocolInfo{mc::kWss, "wss", ValueKind::None},
};

// The alias is replaced before the lookup, so "/ipfs/..." is stored under the p2p code and prints
// as "/p2p/...".
const ProtocolInfo* find_by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Takes 64 bits so that a decoded code is compared whole: 4294967300 (2^32 + 4) cut to 32 bits
// would pass for ip4.
const ProtocolInfo* find_by_code(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

// SIZE_MAX is a marker, not a size. from_bytes and to_bytes both test for it, which keeps them
// agreed on which values carry a length.
std::size_t fixed_size(ValueKind kind) {
  switch (kind) {
    case ValueKind::None:
      return 0;
    case ValueKind::Ip4:
      return 4;
    case ValueKind::Ip6:
      return 16;
    case ValueKind::Port:
      return 2;
    default:
      return SIZE_MAX;  // length-prefixed
  }
}

NetError bad(std::string_view proto, std::string_view why) {
  return NetError(NetErrc::InvalidData,
                  "multiaddr: invalid /" + std::string(proto) + " value: " + std::string(why));
}

// Checks a binary value of a length-prefixed protocol.
NetStatus check_binary_value(const ProtocolInfo& p, std::span<const std::uint8_t> value) {
  if (p.kind == ValueKind::PeerIdValue) {
    auto id = PeerId::from_bytes(value);
    if (!id) return tl::unexpected(bad(p.name, id.error().text()));
    return {};
  }
  // to_string leaves out an empty value, so an empty dns followed by tcp 80 would print as
  // "/dns/tcp/80" and read back with "tcp" as the host.
  if (value.empty()) return tl::unexpected(bad(p.name, "empty"));
  // A '/' would split the value when its text is parsed again: the dns value "a/ws" prints as
  // "/dns/a/ws", which is two components.
  for (const auto b : value)
    if (b == '/' || b == 0) return tl::unexpected(bad(p.name, "contains '/' or NUL"));
  return {};
}

NetResult<std::vector<std::uint8_t>> value_from_text(const ProtocolInfo& p, std::string_view text) {
  switch (p.kind) {
    case ValueKind::None:
      return std::vector<std::uint8_t>{};
    case ValueKind::Ip4: {
      std::array<std::uint8_t, 4> a{};
      // inet_pton wants a terminated string, and a view into the middle of an address has no
      // terminator of its own.
      const std::string s(text);
      if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) return net_fail(bad(p.name, "not an IPv4 address"));
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case ValueKind::Ip6: {
      std::array<std::uint8_t, 16> a{};
      const std::string s(text);
      if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return net_fail(bad(p.name, "not an IPv6 address"));
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case ValueKind::Port: {
      unsigned port = 0;
      const auto* end = text.data() + text.size();
      auto [ptr, ec] = std::from_chars(text.data(), end, port);
      // "80x" stops short of end, "70000" fails the range test, and a number too large for
      // unsigned is reported through ec.
      if (text.empty() || ec != std::errc() || ptr != end || port > 65535)
        return net_fail(bad(p.name, "not a port number"));
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case ValueKind::Text: {
      std::vector<std::uint8_t> v(text.begin(), text.end());
      NET_TRY(check_binary_value(p, v));
      return v;
    }
    case ValueKind::PeerIdValue: {
      auto id = PeerId::parse(text);
      if (!id) return net_fail(bad(p.name, id.error().text()));
      return id->bytes();
    }
  }
  return net_fail(bad(p.name, "unknown"));
}

}  // namespace

std::string_view MultiaddrComponent::name() const {
  const auto* p = find_by_code(code);
  return p ? p->name : std::string_view("unknown");
}

// Needs a value of the size its code implies: the address cases read 4 or 16 bytes and the port
// case reads 2, unchecked.
std::string MultiaddrComponent::value_text() const {
  const auto* p = find_by_code(code);
  if (!p) return {};
  switch (p->kind) {
    case ValueKind::None:
      return {};
    case ValueKind::Ip4:
    case ValueKind::Ip6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(p->kind == ValueKind::Ip4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case ValueKind::Port:
      // High byte first: 0x0f, 0xa1 gives 15 * 256 + 161 = 4001.
      return std::to_string((unsigned{value[0]} << 8) | value[1]);
    case ValueKind::Text:
      return std::string(value.begin(), value.end());
    case ValueKind::PeerIdValue: {
      auto id = PeerId::from_bytes(value);
      return id ? id->to_base58() : std::string();
    }
  }
  return {};
}

NetResult<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text.front() != '/')
    return net_fail(NetErrc::InvalidData, "multiaddr: must begin with '/'");
  Multiaddr out;
  // Without this the loop would read an empty name after the slash and fail.
  if (text == "/") return out;  // the empty multiaddress
  std::size_t pos = 1;
  // Moves pos past the slash that ends the segment, or to size + 1 when the text ends first. An
  // empty segment is still returned; nullopt means that no slash introduced another one.
  auto next_segment = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    const auto slash = text.find('/', pos);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    auto seg = text.substr(pos, end - pos);
    pos = end + 1;
    return seg;
  };
  // The <= makes a trailing slash an error. "/tcp/80" leaves pos at 8, past its size of 7, and
  // ends; "/tcp/80/" leaves pos at 8, equal to its size, so one more pass finds an empty name.
  while (pos <= text.size()) {
    auto name = next_segment();
    if (!name || name->empty()) return net_fail(NetErrc::InvalidData, "multiaddr: empty protocol name");
    const auto* p = find_by_name(*name);
    if (!p) return net_fail(NetErrc::InvalidData, "multiaddr: unknown protocol /" + std::string(*name));
    MultiaddrComponent c;
    c.code = p->code;
    if (p->kind != ValueKind::None) {
      auto value = next_segment();
      // "/tcp" ends up here, while "/tcp/" yields an empty value that value_from_text rejects.
      if (!value) return net_fail(bad(p->name, "missing"));
      auto bytes = value_from_text(*p, *value);
      if (!bytes) return net_fail(bytes.error());
      c.value = std::move(*bytes);
    }
    out.components_.push_back(std::move(c));
  }
  return out;
}

NetResult<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  Multiaddr out;
  while (!bytes.empty()) {
    auto code = decode_uvarint(bytes);
    if (!code) return net_fail(NetErrc::InvalidData, "multiaddr: " + code.error().text());
    bytes = bytes.subspan(code->length);
    const auto* p = find_by_code(code->value);
    if (!p)
      return net_fail(NetErrc::InvalidData,
                      "multiaddr: unknown protocol code " + std::to_string(code->value));
    std::size_t size = fixed_size(p->kind);
    if (size == SIZE_MAX) {
      auto len = decode_uvarint(bytes);
      if (!len) return net_fail(NetErrc::InvalidData, "multiaddr: " + len.error().text());
      bytes = bytes.subspan(len->length);
      // Compared before the cast, so the length is known to fit size_t and the spans taken below
      // stay inside the input.
      if (len->value > bytes.size()) return net_fail(bad(p->name, "truncated"));
      size = static_cast<std::size_t>(len->value);
      NET_TRY(check_binary_value(*p, bytes.first(size)));
    } else if (size > bytes.size()) {
      return net_fail(bad(p->name, "truncated"));
    }
    MultiaddrComponent c;
    c.code = p->code;
    c.value.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    bytes = bytes.subspan(size);
    out.components_.push_back(std::move(c));
  }
  return out;
}

std::string Multiaddr::to_string() const {
  if (components_.empty()) return "/";
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += c.name();
    if (!c.value.empty()) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    append_uvarint(out, c.code);
    const auto* p = find_by_code(c.code);
    // "/dns/a.io" becomes 35 04 61 2e 69 6f in hex, with 04 as the length; "/tcp/4001" becomes 06
    // 0f a1, with none.
    if (p && fixed_size(p->kind) == SIZE_MAX) append_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

Multiaddr& Multiaddr::push_ip4(const std::array<std::uint8_t, 4>& address) {
  components_.push_back({mc::kIp4, {address.begin(), address.end()}});
  return *this;
}

Multiaddr& Multiaddr::push_ip6(const std::array<std::uint8_t, 16>& address) {
  components_.push_back({mc::kIp6, {address.begin(), address.end()}});
  return *this;
}

// Uses the byte order of value_from_text, so a built address equals the parsed one.
Multiaddr& Multiaddr::push_tcp(std::uint16_t port) {
  components_.push_back({mc::kTcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
  return *this;
}

Multiaddr& Multiaddr::push_p2p(const PeerId& peer) {
  components_.push_back({mc::kP2p, peer.bytes()});
  return *this;
}

// Searches from the end, so "/p2p/A/p2p-circuit/p2p/B" gives B. If that last id does not decode,
// the result is empty and earlier ones are not tried.
std::optional<PeerId> Multiaddr::peer_id() const {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->code == mc::kP2p) {
      auto id = PeerId::from_bytes(it->value);
      if (id) return *id;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Multiaddr Multiaddr::without_trailing_p2p() const {
  Multiaddr out = *this;
  // Drops one component at most, and only at the very end: "/p2p/A/p2p-circuit" stays whole,
  // though peer_id still finds A in it.
  if (!out.components_.empty() && out.components_.back().code == mc::kP2p) out.components_.pop_back();
  return out;
}

// Matches the exact code, so an address with /wss does not count as having kWs.
bool Multiaddr::has(std::uint32_t code) const {
  for (const auto& c : components_)
    if (c.code == code) return true;
  return false;
}

}  // namespace kitewharf::net
