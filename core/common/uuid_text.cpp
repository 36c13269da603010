/*
 * Strips any braces or urn prefix, checks every character, then the lengths, and only then decodes
 * the digits into sixteen bytes. The order matters: once the checks have passed, the body holds
 * exactly 32 hex digits plus hyphens, so the decoding loop needs no bounds or digit test of its
 * own. The length of the stripped prefix is kept so that a bad character is still located in the
 * whole text.
 */
#include "core/common/uuid_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kitewharf {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Byte length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The first character of `body` (which starts at byte `offset` of `text`) that is not a hex
// digit (nor a hyphen when `hyphens`), described with its 1-based character position in `text`.
std::string bad_character(std::string_view text, std::size_t offset, std::string_view body, bool hyphens) {
  std::size_t position = 1;
  // Counts the characters in front of the body, so a body behind an opening brace starts at
  // position 2.
  for (std::size_t i = 0; i < offset;) {
    i += sequence_length(static_cast<unsigned char>(text[i]));
    ++position;
  }
  for (std::size_t i = 0; i < body.size();) {
    // A lead byte can announce more bytes than are left; the clamp keeps the quoted character and
    // the index inside the body.
    const std::size_t length =
        std::min(sequence_length(static_cast<unsigned char>(body[i])), body.size() - i);
    if (!(length == 1 && (is_hex(body[i]) || (hyphens && body[i] == '-')))) {
      std::string text_out = "invalid character: found `";
      text_out.append(body.substr(i, length)).append("` at ").append(std::to_string(position));
      return text_out;
    }
    i += length;
    ++position;
  }
  return {};
}

}  // namespace

tl::expected<Uuid, std::string> parse_uuid_text(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  }
  // A stripped wrapper selects the hyphenated rules even when no hyphen is present, so 32 bare
  // digits in braces fail as a single group.
  const bool hyphenated = body.find('-') != std::string_view::npos || offset != 0;
  if (auto bad = bad_character(text, offset, body, hyphenated); !bad.empty()) return tl::unexpected(bad);
  if (!hyphenated) {
    if (body.size() != 32) {
      return tl::unexpected("invalid length: expected length 32 for simple format, found " +
                            std::to_string(body.size()));
    }
  } else {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
      const std::size_t dash = body.find('-', start);
      groups.push_back(
          body.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      // Tested after the push, so the text behind the last hyphen counts as a group even when
      // empty.
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (groups.size() != 5) {
      return tl::unexpected("invalid group count: expected 5, found " + std::to_string(groups.size()));
    }
    constexpr std::array<std::size_t, 5> kLengths = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g].size() != kLengths[g]) {
        return tl::unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                              std::to_string(kLengths[g]) + ", found " + std::to_string(groups[g].size()));
      }
    }
  }
  Uuid id;
  std::size_t nibble = 0;
  for (const char c : body) {
    if (c == '-') continue;
    // ASCII digits sort below letters, and setting bit 0x20 folds upper case to lower: 'E' becomes
    // 'e', giving 4 + 10 = 14.
    const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // The first digit of each pair fills the high half: "67" gives 0x60, then 0x67.
    id.bytes[nibble / 2] =
        static_cast<std::uint8_t>(id.bytes[nibble / 2] | (value << (nibble % 2 == 0 ? 4 : 0)));
    ++nibble;
  }
  return id;
}

}  // namespace kitewharf
