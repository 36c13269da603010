/*
 * Converts 16-byte identifiers to and from text and makes random ones. Parsing reduces the
 * accepted spellings to 32 hex digits and decodes them in pairs; output is lower case with
 * hyphens, so upper-case input does not round-trip unchanged.
 */
#include "core/common/uuid.h"

#include <algorithm>

#include "core/common/random.h"

namespace kitewharf {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

bool Uuid::is_nil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison rejects both a missing hyphen and a misplaced one. The 32 characters left
      // match the unhyphenated form, so the decoding below serves both.
      if (hyphen_slot != (text[i] == '-')) return std::nullopt;
      if (!hyphen_slot) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits.assign(text);
  } else {
    return std::nullopt;
  }
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::optional<Uuid> Uuid::parse_any_form(std::string_view text) {
  // 38 is 36 plus two braces and 45 is 36 plus the nine-character prefix, matched in lower case
  // only. Other text reaches `parse` unchanged.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text = text.substr(9);
  }
  return parse(text);
}

Uuid Uuid::from_bytes(std::span<const std::uint8_t, 16> raw) {
  Uuid id;
  std::copy(raw.begin(), raw.end(), id.bytes.begin());
  return id;
}

Uuid Uuid::random_v4(RandomSource& random) {
  Uuid id;
  random.fill(id.bytes);
  // Sets the version nibble to 4 and keeps the low one: 0xab becomes 0x4b.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to the variant 10, so 0xff becomes 0xbf.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace kitewharf
