#pragma once
// Base64url text (RFC 4648 section 5 alphabet: A-Z, a-z, 0-9, "-", "_") without padding,
// through libsodium's codec. Pure functions; thread-safe. The text of a secret is as secret as
// the bytes: callers that encode one wipe the text themselves.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kitewharf::crypto {

// The unpadded base64url text of `bytes` (the empty text for no bytes).
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict decoding of unpadded base64url. The error is the decoder's message, which never
// quotes the input:
//   "invalid character at offset {i}"  anything outside the alphabet ("=" and white space too)
//   "invalid length {n}"               a length of 4k + 1 characters, which no bytes give
//   "non-zero trailing bits"           the last character carries bits beyond the last byte
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace kitewharf::crypto
