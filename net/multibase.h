#pragma once
// The text encodings peer ids use: base58btc (the Bitcoin alphabet, leading zero bytes as
// '1'), RFC 4648 base32 without padding (multibase prefix 'b' lower case, 'B' upper case) and
// base16 (prefix 'f' lower case, 'F' upper case).
// Stateless; thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace kitewharf::net {

[[nodiscard]] std::string base58btc_encode(std::span<const std::uint8_t> bytes);
// Errors: InvalidData for a character outside the alphabet or an empty text.
[[nodiscard]] NetResult<std::vector<std::uint8_t>> base58btc_decode(std::string_view text);

[[nodiscard]] std::string base32_lower_encode(std::span<const std::uint8_t> bytes);
// Accepts lower or upper case, no padding. Errors: InvalidData for other characters, an
// impossible length, or non-zero trailing bits.
[[nodiscard]] NetResult<std::vector<std::uint8_t>> base32_decode(std::string_view text);

enum class LetterCase { Lower, Upper };
// Errors: InvalidData for a hex digit not in `letters`' case or an odd length.
[[nodiscard]] NetResult<std::vector<std::uint8_t>> base16_decode(std::string_view text, LetterCase letters);
// True when no letter of `text` is of the other case than `letters`.
[[nodiscard]] bool letters_all(std::string_view text, LetterCase letters);

}  // namespace kitewharf::net
