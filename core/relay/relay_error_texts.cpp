/*
 * Plain substring searches over an error text, so a marker is found wherever surrounding text has
 * put it.
 */
#include "core/relay/relay_error_texts.h"

#include <array>
#include <string>

namespace kitewharf::relay {

std::optional<std::string_view> find_relay_health_code(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kCodes = {
      "RELAY_HEALTH_UNREACHABLE", "RELAY_HEALTH_INVALID_RESPONSE", "RELAY_HEALTH_BAD_STATUS",
      "RELAY_HEALTH_PROTOCOL_MISMATCH"};
  for (const std::string_view code : kCodes) {
    // Without its brackets a code does not count: "RELAY_HEALTH_BAD_STATUS" alone gives nullopt.
    std::string bracketed = "[";
    bracketed.append(code).append("]");
    if (text.find(bracketed) != std::string_view::npos) return code;
  }
  return std::nullopt;
}

bool is_untrusted_relay_error(std::string_view text) {
  if (text.find("该relay节点不可信") != std::string_view::npos) return true;
  std::string lowered(text);
  // Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through as they are.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("relay node is untrusted") != std::string::npos ||
         lowered.find("relay_untrusted_node") != std::string::npos;
}

}  // namespace kitewharf::relay
