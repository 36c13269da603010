#pragma once
// RFC 4648 base32 decoding (alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", upper case only), as
// used for one-time-password keys.
//
// Two forms: `Base32Padding::None` takes the text without "=" (any length that encodes whole
// bytes: 0, 2, 4, 5 or 7 modulo 8); `Base32Padding::Padded` takes blocks of 8 characters whose
// last block may end in the right number of "=" (1, 3, 4 or 6). A padded block may also stand
// in the middle, so concatenated padded texts decode as the concatenation of their bytes. The
// bits of the last symbol that carry no data must be zero in both forms.
//
// Errors name the kind and the byte position where decoding stopped:
//   InvalidLength        - a length no base32 text can have (padded: not a multiple of 8);
//                          the position is the longest decodable prefix length
//   InvalidSymbol        - a character outside the alphabet, or a misplaced "="
//   NonZeroTrailingBits  - the last symbol of a block has non-zero unused low bits
//   InvalidPaddingLength - a padded block with a wrong number of "="
// `format_base32_error` gives "{kind} at {position}", e.g. "invalid symbol at 4".
//
// Secrets: the decoded bytes are returned in a `SecretBytes`; the error never carries input
// text. Thread-safe (pure functions).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/crypto/secret.h"

namespace kitewharf::crypto {

enum class Base32ErrorKind : std::uint8_t {
  InvalidLength,
  InvalidSymbol,
  NonZeroTrailingBits,
  InvalidPaddingLength,
};

struct Base32Error {
  Base32ErrorKind kind = Base32ErrorKind::InvalidLength;
  std::size_t position = 0;
  friend bool operator==(const Base32Error&, const Base32Error&) = default;
};

// "invalid length at 3", "invalid symbol at 0", "non-zero trailing bits at 1",
// "invalid padding length at 8".
[[nodiscard]] std::string format_base32_error(const Base32Error& error);

enum class Base32Padding : std::uint8_t { None, Padded };

// Decodes `text` exactly as given (no case folding, no skipped blanks).
[[nodiscard]] tl::expected<SecretBytes, Base32Error> base32_decode(std::string_view text,
                                                                   Base32Padding padding);

// Decodes a one-time-password key as typed: upper-cases it with the full Unicode mapping, then
// decodes it without padding and, when that fails, with padding. On failure the error is the
// second attempt's, its position counted in bytes of the upper-cased text. The upper-cased
// copy is zero-filled before return.
[[nodiscard]] tl::expected<SecretBytes, Base32Error> decode_base32_secret(std::string_view text);

}  // namespace kitewharf::crypto
