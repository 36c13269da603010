/*
 * Checks the shape of an entry id character by character, so that a refusal can name the position,
 * and leaves the decoding to parse_uuid_text. The length picks the form before any character is
 * looked at.
 */
#include "apps/desktop/bridge/uuid_text.h"

#include "core/common/uuid_text.h"

namespace kitewharf::bridge {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Keeps refusal texts printable: byte 0x01 is shown as \x01. Without the unsigned cast, a byte
// from 0x80 up could give a negative index into kHex.
std::string shown(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b >= 0x7F) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\x") + kHex[b >> 4] + kHex[b & 0xF];
  }
  return std::string(1, c);
}

}  // namespace

tl::expected<Uuid, std::string> parse_entry_id(std::string_view text) {
  std::size_t offset = 0;  // characters before the digits (1 inside braces), for positions
  std::string_view body = text;
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') {
      return tl::unexpected(std::string("invalid braces: expected `{` first and `}` last"));
    }
    body = text.substr(1, 36);
    offset = 1;
  } else if (text.size() != 36 && text.size() != 32) {
    return tl::unexpected("invalid length: expected 32, 36 or 38 characters, found " +
                          std::to_string(text.size()));
  }
  const bool hyphenated = body.size() == 36;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      // Positions count from 1 in the caller's text, not in body: a wrong character at body index
      // 8 is reported as 9, or as 10 inside braces.
      if (c != '-') return tl::unexpected("invalid group: expected `-` at " + std::to_string(offset + i + 1));
      continue;
    }
    if (!is_hex(c)) {
      return tl::unexpected("invalid character: expected [0-9a-fA-F], found `" + shown(c) + "` at " +
                            std::to_string(offset + i + 1));
    }
  }
  // The text is now one of the three forms the shared reader accepts too; it gives the bytes.
  auto id = parse_uuid_text(text);
  if (!id) return tl::unexpected(id.error());
  return *id;
}

}  // namespace kitewharf::bridge
