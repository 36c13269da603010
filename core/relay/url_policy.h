#pragma once
// Which relay URLs a vault may use, and in which form the URL is kept.
//
// `normalize_relay_url` trims white space and trailing slashes and accepts https:// URLs
// with a host, and http:// URLs only to a local host (localhost, ::1, or a dotted-decimal
// IPv4 address in 127.0.0.0/8) unless KITEWHARF_ALLOW_INSECURE_RELAY is "1", "on", "yes" or
// "true". A host name that merely begins with "127." is not local: clear-text http to it
// would send the vault's bearer token to whoever owns that name.
// Errors: InvalidHeader with one of the fixed messages below. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "core/common/vault_error.h"

namespace kitewharf::relay {

inline constexpr std::string_view kAllowInsecureRelayEnv = "KITEWHARF_ALLOW_INSECURE_RELAY";

inline constexpr std::string_view kRelayUrlEmpty = "relay URL cannot be empty";
inline constexpr std::string_view kRelayUrlScheme =
    "relay URL must start with https:// (or localhost http:// for local dev)";
inline constexpr std::string_view kRelayUrlNoHost = "relay URL must include a valid host";
inline constexpr std::string_view kRelayUrlInsecure =
    "insecure relay URL rejected; use https:// (or localhost over http:// for local dev)";

// Reads KITEWHARF_ALLOW_INSECURE_RELAY from the environment at every call.
[[nodiscard]] Result<std::string> normalize_relay_url(std::string_view url);

// The same policy with the environment value given (nullopt: the variable is not set).
[[nodiscard]] Result<std::string> normalize_relay_url(std::string_view url,
                                                      const std::optional<std::string>& allow_insecure_value);

// The host of a URL, given the text after its scheme, with ASCII letters lowered; nullopt
// when there is none (user information and port dropped; "[::1]:8080" gives "::1"; a bare
// IPv6 address without brackets gives none).
[[nodiscard]] std::optional<std::string> url_host_lower(std::string_view after_scheme);

// Whether a host counts as this machine for clear-text http.
[[nodiscard]] bool is_local_relay_host(std::string_view host_lower);

}  // namespace kitewharf::relay
