#pragma once
// Yamux frame headers ("/yamux/1.0.0"): 12 bytes, big-endian — version (0), type, flags,
// stream id, length. For Data the length counts the payload bytes that follow; for Window
// Update it is the window delta, for Ping the opaque value, for Go Away the error code.
// Stateless; thread-safe.

#include <cstdint>
#include <span>
#include <string_view>

#include "net/error.h"

namespace kitewharf::net {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kYamuxHeaderSize = 12;

enum class YamuxType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace yamux_flag {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace yamux_flag

enum class YamuxGoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct YamuxHeader {
  YamuxType type = YamuxType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  friend bool operator==(const YamuxHeader&, const YamuxHeader&) = default;
};

void encode_yamux_header(const YamuxHeader& header, std::uint8_t* out);
// Errors: ProtocolViolation for a version other than 0 or an unknown type.
[[nodiscard]] NetResult<YamuxHeader> decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize> in);

}  // namespace kitewharf::net
