#pragma once
// Unsigned varints of the multiformats (unsigned LEB128, minimally encoded, at most 9 bytes,
// so values below 2^63). Used by multiaddrs, multihashes and multistream-select lengths.
// Stateless; thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/error.h"

namespace kitewharf::net {

inline constexpr std::size_t kMaxVarintBytes = 9;
inline constexpr std::uint64_t kMaxVarintValue = (std::uint64_t{1} << 63) - 1;

struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

// Appends the minimal encoding of `value` (which must be at most kMaxVarintValue).
void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value);
[[nodiscard]] std::size_t uvarint_size(std::uint64_t value);

// Reads one varint from the front of `in`.
// Errors: UnexpectedEof (input ends inside the varint), InvalidData (more than 9 bytes, or not
// minimally encoded).
[[nodiscard]] NetResult<DecodedVarint> decode_uvarint(std::span<const std::uint8_t> in);

}  // namespace kitewharf::net
