/*
 * Writes and reads the DNS messages used for peer discovery. The writers append big-endian fields
 * to a byte vector; Reader walks received bytes and returns an error instead of reading past the
 * end. parse_mdns_packet checks the header's counts, then takes questions and records in wire
 * order, since a record's start is known only once the one before it has been read. Broken
 * structure fails the whole packet, while a TXT string that holds no usable address is skipped.
 */
#include "net/mdns_packet.h"

#include <algorithm>

namespace kitewharf::net {
namespace {

constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kClassIn = 1;
// Compared with the dotted text built by Reader::name(), so separating dots count but length bytes
// do not.
constexpr std::size_t kMaxName = 255;
constexpr int kMaxPointers = 32;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Writes each label behind its length: "_udp.local" becomes 4 "_udp" 5 "local" 0. Labels must be 1
// to 63 bytes long, because larger length bytes have another meaning in DNS. An empty name gives
// the single zero byte.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
}

// DNS names match without regard to ASCII case, so names are compared in lower case. The unsigned
// char parameter matters: std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Views the packet without owning it, so the bytes must outlive the reader and the spans from
// bytes(). A failed read does not restore the position, as u32() may have taken its first half;
// callers give up on the packet.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
  NetResult<std::uint16_t> u16() {
    if (pos_ + 2 > p_.size()) return net_fail(NetErrc::InvalidData, "mdns: packet truncated");
    const auto v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  NetResult<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return net_fail(hi.error());
    auto lo = u16();
    if (!lo) return net_fail(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  // A name at the current position (which moves past it), dotted, lower-cased.
  NetResult<std::string> name() {
    std::string out;
    std::size_t at = pos_;
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (at >= p_.size()) return net_fail(NetErrc::InvalidData, "mdns: name truncated");
      const std::uint8_t len = p_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size()) return net_fail(NetErrc::InvalidData, "mdns: name truncated");
        // The low 14 bits are an offset from the start of the packet: c0 0c points to 12, just
        // after the header.
        const std::size_t target = ((len & 0x3f) << 8) | p_[at + 1];
        // Pointing backwards alone does not prevent a cycle: a label "a" at 12 followed by a
        // pointer at 14 back to 12 would repeat. The count bounds such walks.
        if (target >= at || ++pointers > kMaxPointers)
          return net_fail(NetErrc::InvalidData, "mdns: bad name compression pointer");
        // In the packet the name ends with its first pointer, so the next field starts two bytes
        // after it, however far the walk goes on.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Only top bits 00 mark a plain label, so from here len is at most 63.
      if ((len & 0xc0) != 0) return net_fail(NetErrc::InvalidData, "mdns: bad label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return lower(std::move(out));
      }
      if (at + 1 + len > p_.size()) return net_fail(NetErrc::InvalidData, "mdns: name truncated");
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      if (out.size() > kMaxName) return net_fail(NetErrc::InvalidData, "mdns: name too long");
      at += 1 + len;
    }
  }
  NetResult<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (pos_ + n > p_.size()) return net_fail(NetErrc::InvalidData, "mdns: record truncated");
    auto out = p_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> build_mdns_query() {
  std::vector<std::uint8_t> out;
  put16(out, 0);  // id: 0 for multicast
  put16(out, 0);  // flags: standard query
  // The four counts: one question, and no answer, authority or additional records.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put_name(out, kMdnsServiceName);
  put16(out, kTypePtr);
  put16(out, kClassIn);
  return out;
}

std::vector<std::uint8_t> build_mdns_response(std::string_view peer_name, const PeerId& peer,
                                              const std::vector<Multiaddr>& addresses,
                                              std::uint32_t ttl_seconds) {
  const std::string instance = std::string(peer_name) + "." + std::string(kMdnsServiceName);
  std::vector<std::uint8_t> txt;
  for (const auto& a : addresses) {
    // An id already at the end is removed first, so the text ends with this peer's id once.
    auto full = a.without_trailing_p2p();
    full.push_p2p(peer);
    const std::string s = "dnsaddr=" + full.to_string();
    // A TXT string has a one-byte length, so a longer text cannot be written; that address is left
    // out and the others still go.
    if (s.size() > 255) continue;
    txt.push_back(static_cast<std::uint8_t>(s.size()));
    txt.insert(txt.end(), s.begin(), s.end());
  }
  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 0x8400);  // response, authoritative
  put16(out, 0);
  // One answer, the PTR record, and below it one additional record, the TXT that carries the
  // addresses.
  put16(out, 1);
  put16(out, 0);
  put16(out, 1);
  put_name(out, kMdnsServiceName);
  put16(out, kTypePtr);
  put16(out, kClassIn);
  put32(out, ttl_seconds);
  // Built separately because the data length must be written ahead of the name itself.
  std::vector<std::uint8_t> target;
  put_name(target, instance);
  put16(out, static_cast<std::uint16_t>(target.size()));
  out.insert(out.end(), target.begin(), target.end());
  put_name(out, instance);
  put16(out, kTypeTxt);
  put16(out, kClassIn);
  put32(out, ttl_seconds);
  // This is a 16-bit field, so the strings together must stay within 65,535 bytes. Without
  // addresses it is 0, and the parser then finds none.
  put16(out, static_cast<std::uint16_t>(txt.size()));
  out.insert(out.end(), txt.begin(), txt.end());
  return out;
}

NetResult<MdnsPacket> parse_mdns_packet(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  // In wire order: id, flags, then the counts of questions, answers, authority and additional
  // records.
  std::uint16_t header[6];
  for (auto& h : header) {
    auto v = r.u16();
    if (!v) return net_fail(v.error());
    h = *v;
  }
  MdnsPacket out;
  out.is_response = (header[1] & 0x8000) != 0;
  // Summed as std::size_t, so three large 16-bit counts cannot wrap. A bare 12-byte header
  // claiming two records needs 22 bytes and is refused below; the reads still check their own
  // bounds.
  const std::size_t records = std::size_t{header[3]} + header[4] + header[5];
  // Each question takes at least 5 bytes and each record 11: counts beyond that are lies.
  if (std::size_t{header[2]} * 5 + records * 11 > packet.size())
    return net_fail(NetErrc::InvalidData, "mdns: record counts exceed the packet");
  const std::string service(kMdnsServiceName);
  for (std::uint16_t i = 0; i < header[2]; ++i) {
    auto name = r.name();
    if (!name) return net_fail(name.error());
    auto type = r.u16();
    if (!type) return net_fail(type.error());
    auto cls = r.u16();
    if (!cls) return net_fail(cls.error());
    // The class is read but not compared, so a query with the unicast-response bit set there
    // counts too.
    if (!out.is_response && *name == service && *type == kTypePtr) out.asks_for_peers = true;
  }
  // The leading dot makes the match start at a label boundary, and the size test below also
  // excludes the bare service name, which has no instance label.
  const std::string suffix = "." + service;
  for (std::size_t i = 0; i < records; ++i) {
    auto name = r.name();
    if (!name) return net_fail(name.error());
    auto type = r.u16();
    if (!type) return net_fail(type.error());
    auto cls = r.u16();
    if (!cls) return net_fail(cls.error());
    auto ttl = r.u32();
    if (!ttl) return net_fail(ttl.error());
    auto length = r.u16();
    if (!length) return net_fail(length.error());
    auto data = r.bytes(*length);
    if (!data) return net_fail(data.error());
    // Tested only after the data has been read, so that skipping a record leaves the reader at the
    // start of the next one.
    if (!out.is_response || *type != kTypeTxt || name->size() <= suffix.size() || !name->ends_with(suffix))
      continue;
    std::size_t at = 0;
    while (at < data->size()) {
      const std::size_t n = (*data)[at];
      // Fails the whole packet, including addresses already collected from earlier strings.
      if (at + 1 + n > data->size()) return net_fail(NetErrc::InvalidData, "mdns: TXT string truncated");
      const std::string_view s(reinterpret_cast<const char*>(data->data() + at + 1), n);
      // Moved on before the checks below, so each continue reaches the next string; an empty
      // string advances by its length byte alone.
      at += 1 + n;
      if (!s.starts_with("dnsaddr=")) continue;
      auto addr = Multiaddr::parse(s.substr(8));
      if (!addr) continue;
      auto peer = addr->peer_id();
      if (!peer) continue;
      // The lifetime is passed on as received, up to 0xFFFFFFFF seconds, so limiting it is left to
      // the caller. The peer comes from the address, not from the record's name.
      out.addresses.push_back(MdnsAddress{*peer, std::move(*addr), *ttl});
    }
  }
  return out;
}

}  // namespace kitewharf::net
