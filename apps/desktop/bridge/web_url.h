#pragma once
// The part of the WHATWG URL Standard's basic URL parser that the bridge needs: an absolute URL
// (no base) read as its scheme, host and port. Paths, queries and fragments never make a
// parse fail, so they are skipped, not parsed.
//
// What follows the standard:
//   - leading and trailing C0 controls and spaces are stripped, tabs and line breaks removed;
//   - scheme: an ASCII letter, then letters, digits, "+", "-", "."; then ":" (else: no scheme);
//   - special schemes (ftp, file, http, https, ws, wss): any run of "/" and "\" before the
//     authority; "\" ends the authority like "/"; user info before the last "@" is dropped;
//     an empty host fails (file: its own host rules, "localhost" becomes the empty host);
//   - hosts: "[...]" is an IPv6 address (serialised compressed, lower case, in brackets);
//     special hosts are percent-decoded, mapped by UTS #46 (ICU, non-transitional, CheckBidi
//     and CheckJoiners on, CheckHyphens, STD3 rules and DNS lengths off), refused when they hold
//     a forbidden domain code point, and read as IPv4 (decimal, octal "0..", hex "0x..", 1 to 4
//     parts) when the last label is a number; other schemes get an opaque host;
//   - port: decimal digits (leading zeros allowed) up to 65535; the scheme's default port is
//     dropped.
//
// Thread-safety: pure functions (ICU's IDNA object is created once, read-only afterwards).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kitewharf::bridge {

struct ParsedUrl {
  std::string scheme;                 // ASCII lower case, without ":"
  std::optional<std::string> host;    // serialised host; nullopt for a URL without host
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
};

enum class UrlParseFailure : std::uint8_t {
  NoScheme,  // the text does not begin with a scheme and ":"
  Invalid,   // a scheme was read, but the rest is not a valid URL
};

[[nodiscard]] tl::expected<ParsedUrl, UrlParseFailure> parse_absolute_url(std::string_view input);

}  // namespace kitewharf::bridge
