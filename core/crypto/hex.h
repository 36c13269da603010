#pragma once
// Hexadecimal text of bytes: two digits per byte, high nibble first, leading zeros kept.
// Pure functions; thread-safe. Do not pass secrets unless the text itself is meant to carry
// them (the database key literal) and is wiped by the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::crypto {

// "0123456789abcdef" digits.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
// "0123456789ABCDEF" digits.
[[nodiscard]] std::string hex_upper(std::span<const std::uint8_t> bytes);
// Strict decoding: an even number of characters, each 0-9, a-f or A-F; anything else
// (odd length, spaces, prefixes, other characters) gives nullopt. The empty text gives no bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kitewharf::crypto
