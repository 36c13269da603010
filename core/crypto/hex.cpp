/*
 * Turns bytes into hexadecimal text and back. Both encoders share one routine and differ only in
 * the digit table they hand it, while decoding takes either case and gives up at the first bad
 * pair.
 */
#include "core/crypto/hex.h"

namespace kitewharf::crypto {
namespace {

std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// The value 0 to 15, or -1, which no digit yields, so callers need only test the sign.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789abcdef"); }

std::string hex_upper(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789ABCDEF"); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "aB" the nibbles are 10 and 11, giving 160 + 11 = 0xab.
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

}  // namespace kitewharf::crypto
