/*
 * Converts unsigned integers to and from groups of seven bits, lowest group first, with the top
 * bit set on each byte except the last.
 */
#include "net/varint.h"

#include <cassert>

namespace kitewharf::net {

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  assert(value <= kMaxVarintValue);
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 gives 0xac, then 300 >> 7 = 2 is written as the final
    // byte.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t uvarint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

NetResult<DecodedVarint> decode_uvarint(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Stopping here also keeps the shift below at 56 or less.
    if (i == kMaxVarintBytes) return net_fail(NetErrc::InvalidData, "varint longer than 9 bytes");
    const std::uint8_t byte = in[i];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // The last byte of a minimal encoding is never zero, except for the value 0 itself.
      if (byte == 0 && i > 0) return net_fail(NetErrc::InvalidData, "varint is not minimally encoded");
      return DecodedVarint{value, i + 1};
    }
  }
  // Exactly nine continuation bytes leave the loop without meeting the check inside it; anything
  // shorter is merely cut off.
  if (in.size() >= kMaxVarintBytes) return net_fail(NetErrc::InvalidData, "varint longer than 9 bytes");
  return net_fail(NetErrc::UnexpectedEof, "input ends inside a varint");
}

}  // namespace kitewharf::net
