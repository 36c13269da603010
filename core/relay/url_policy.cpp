/*
 * Trims a relay URL, picks a rule by its scheme and returns the trimmed text with its letter case
 * kept. Both schemes need a host from url_host_lower; for http that host must also pass
 * is_local_relay_host, unless the override value allows any host. The lowered host serves only
 * this decision and is not written back into the URL.
 */
#include "core/relay/url_policy.h"

#include <cstdlib>

#include "core/common/text.h"

namespace kitewharf::relay {
namespace {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Four decimal numbers 0..255 separated by dots, the first being 127.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
      value = value * 10 + (host[i] - '0');
      ++digits;
      ++i;
      // Stopping at the fourth digit keeps value at 999 or less, so it cannot overflow however
      // long the digit run is.
      if (digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (i == host.size()) break;
    // In "127.0.0.1.evil.example" the dot after the fourth number ends the match here; "127.0.0."
    // passes this line three times and then fails for want of digits.
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4 && first == 127;
}

bool insecure_allowed(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = ascii_lower(trim_unicode_whitespace(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

VaultError policy_error(std::string_view message) { return VaultError::invalid_header(std::string(message)); }

}  // namespace

bool is_local_relay_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || is_loopback_ipv4(host);
}

std::optional<std::string> url_host_lower(std::string_view rest) {
  const std::size_t cut = rest.find_first_of("/?#");
  std::string_view authority = trim_unicode_whitespace(rest.substr(0, cut));
  if (authority.empty()) return std::nullopt;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = trim_unicode_whitespace(authority.substr(1, close - 1));
  } else {
    // A bare "::1" is cut at its first colon, which leaves an empty host and so nullopt.
    host = trim_unicode_whitespace(authority.substr(0, authority.find(':')));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

Result<std::string> normalize_relay_url(std::string_view url) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* raw = std::getenv(std::string(kAllowInsecureRelayEnv).c_str());
  return normalize_relay_url(url, raw ? std::optional<std::string>(raw) : std::nullopt);
}

Result<std::string> normalize_relay_url(std::string_view url,
                                        const std::optional<std::string>& allow_insecure_value) {
  // White space goes first, since blanks at the end would hide the slashes before them.
  const std::string_view text = trim_trailing_slashes(trim_unicode_whitespace(url));
  if (text.empty()) return fail(policy_error(kRelayUrlEmpty));
  if (starts_with_ascii_nocase(text, "https://")) {
    if (!url_host_lower(text.substr(8))) return fail(policy_error(kRelayUrlNoHost));
    return std::string(text);
  }
  if (starts_with_ascii_nocase(text, "http://")) {
    const auto host = url_host_lower(text.substr(7));
    if (!host) return fail(policy_error(kRelayUrlNoHost));
    if (!is_local_relay_host(*host) && !insecure_allowed(allow_insecure_value)) {
      return fail(policy_error(kRelayUrlInsecure));
    }
    return std::string(text);
  }
  return fail(policy_error(kRelayUrlScheme));
}

}  // namespace kitewharf::relay
