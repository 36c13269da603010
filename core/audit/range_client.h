#pragma once
// The k-anonymity range lookup of the breach service: only the first five hexadecimal digits
// of a password's SHA-1 digest leave the machine; the service answers every digest suffix it
// knows under that prefix with a count, and the match is made here.
//
// Request: HTTPS GET `{base_url}/range/{PREFIX}` (five upper-case hex digits), no query, no
// body, no header of our own; redirects are not followed; TLS peer and host verification stay
// on (the trusted roots are the system's, or the PEM file `ca_path` names).
// Reply: plain text, one line per suffix: 35 hex digits, ":", a decimal count.
//
// Errors (texts, never holding the password or its digest):
//   "HIBP request failed: {description}"  no connection, a time-out, TLS refused, a status
//                                         outside 200..299 ("HTTP status 503"), a base URL
//                                         that is not https
//   "HIBP read failed: {description}"     the body breaks off, exceeds 10 MiB or is not UTF-8
//   "parse count: {reason}"               a matching line whose count is no u64: "cannot parse
//                                         integer from empty string", "invalid digit found in
//                                         string", "number too large to fit in target type"
//
// Thread-safety: `RangeClient` is thread-compatible (one per thread; it keeps its own
// connections); the free functions are thread-safe. Secrets: the password is only read; its
// digest lives in a zero-filled buffer for the length of one lookup.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kitewharf::audit {

// Where the range service is. A setting: tests point it at a loopback double.
struct BreachService {
  std::string base_url = "https://api.pwnedpasswords.com";  // scheme, host and port; no path
  std::string ca_path;                                      // PEM roots to trust; empty: the system's
};

inline constexpr std::size_t kMaxRangeReplyBytes = 10 * 1024 * 1024;

template <class T>
using LookupResult = tl::expected<T, std::string>;

// One HTTP client (a libcurl easy handle) with a connection time-out and an overall
// per-request time-out (connecting, sending and reading the whole reply). Both are whole
// milliseconds of at least 1 (0 would mean "no limit" to libcurl). Move-only.
class RangeClient {
 public:
  // Errors: "HIBP request failed: ..." when the handle cannot be made or the base URL is not
  // https.
  [[nodiscard]] static LookupResult<RangeClient> create(const BreachService& service,
                                                        std::chrono::milliseconds connect_timeout,
                                                        std::chrono::milliseconds request_timeout);
  RangeClient(RangeClient&&) noexcept;
  RangeClient& operator=(RangeClient&&) noexcept;
  ~RangeClient();

  // The reply body for `prefix` (five upper-case hex digits). Errors: request and read
  // failures as above.
  [[nodiscard]] LookupResult<std::string> fetch_range(std::string_view prefix);

 private:
  struct Impl;
  explicit RangeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The breach count of `password` (0 when its suffix is not in the reply), or an error text.
[[nodiscard]] LookupResult<std::uint64_t> hibp_range_count(RangeClient& client, std::string_view password);

// The count the reply `body` gives for `suffix` (35 upper-case hex digits): lines split at
// "\n" with one "\r" before it removed; each line split at its first ":" (lines without one
// are skipped) and both parts trimmed of Unicode white space; the first line whose left part
// is 35 bytes and equals `suffix` ignoring ASCII case decides, its right part read as a u64
// (a leading "+" is accepted). No matching line: 0. Errors: "parse count: ...".
[[nodiscard]] LookupResult<std::uint64_t> parse_range_count(std::string_view body, std::string_view suffix);

}  // namespace kitewharf::audit
