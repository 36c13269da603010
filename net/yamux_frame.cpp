/*
 * Converts Yamux frame headers between a struct and their 12 wire bytes; decoding rejects a bad
 * version or type and passes flags, ids and lengths on unjudged.
 */
#include "net/yamux_frame.h"

#include <string>

namespace kitewharf::net {

// `out` must have room for kYamuxHeaderSize bytes.
void encode_yamux_header(const YamuxHeader& h, std::uint8_t* out) {
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
}

NetResult<YamuxHeader> decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize> in) {
  if (in[0] != 0)
    return net_fail(NetErrc::ProtocolViolation, "yamux: unsupported version " + std::to_string(in[0]));
  if (in[1] > 3)
    return net_fail(NetErrc::ProtocolViolation, "yamux: unknown frame type " + std::to_string(in[1]));
  YamuxHeader h;
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  // Shifts in one byte per pass, high byte first: 00 01 02 03 becomes 0x00010203, 66051.
  for (int i = 0; i < 4; ++i) {
    h.stream_id = (h.stream_id << 8) | in[4 + i];
    h.length = (h.length << 8) | in[8 + i];
  }
  return h;
}

}  // namespace kitewharf::net
