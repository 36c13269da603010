#pragma once
// Recognising the relay client's failure markers inside an error text, so that callers can
// tell a relay that is down or speaks another protocol, and a relay that refused this vault,
// from any other failure.
//
//   find_relay_health_code    the first of RELAY_HEALTH_UNREACHABLE, RELAY_HEALTH_INVALID_RESPONSE,
//                             RELAY_HEALTH_BAD_STATUS, RELAY_HEALTH_PROTOCOL_MISMATCH (in
//                             this fixed order, not text order) whose bracketed form
//                             "[CODE]" occurs in the text, letter case exact; nullopt if none
//   is_untrusted_relay_error  the text contains "该relay节点不可信" exactly, or its ASCII
//                             lower-cased copy contains "relay node is untrusted" or
//                             "relay_untrusted_node"
// Pure; thread-safe.

#include <optional>
#include <string_view>

namespace kitewharf::relay {

// The code without brackets, e.g. "RELAY_HEALTH_BAD_STATUS".
[[nodiscard]] std::optional<std::string_view> find_relay_health_code(std::string_view text);

[[nodiscard]] bool is_untrusted_relay_error(std::string_view text);

}  // namespace kitewharf::relay
