#pragma once
// Matching browser pages to vault entries by URL.
//
//   normalize_origin(text)  "scheme://host[:port]" of an http or https URL: white space trimmed,
//                           parsed by the WHATWG URL Standard (web_url.h); a text without any
//                           scheme is read again with "https://" in front (so "example.com/x"
//                           and "192.0.2.1:8080" work). A text that has a scheme but does not
//                           parse has no origin: it is never retried, so two different
//                           malformed addresses cannot end up with the same origin. Other
//                           schemes (ftp, chrome, about, file, ...) and the empty text: none.
//   url_host(text)          the host part of that origin (no port); none as above.
//   url_host_matches(entry URL, page host)
//                           the entry's host equals the page host (trimmed, ASCII lower case),
//                           or is a parent domain of it ("a.b" for "x.a.b") and is not itself a
//                           public suffix ("com", "co.uk", "github.io" per libpsl's built-in
//                           list, with its "*" default rule), so an entry saved for such a host
//                           is never offered on every site under it. Bytes are compared; ports
//                           and schemes play no part; no "www." is removed.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace kitewharf::bridge {

[[nodiscard]] std::optional<std::string> normalize_origin(std::string_view text);
[[nodiscard]] std::optional<std::string> url_host(std::string_view text);
[[nodiscard]] bool url_host_matches(std::string_view entry_url, std::string_view page_host);

// Whether `host` (ASCII, lower case) is a public suffix by libpsl's built-in list. When no list
// is available every host counts as one, so that no parent match is ever made blindly.
[[nodiscard]] bool is_public_suffix(const std::string& host);

}  // namespace kitewharf::bridge
