/*
 * Looks up how often a password occurs in the breach data without sending the password or its full
 * digest. hibp_range_count hashes the password, has fetch_range request the lines for the first
 * five hex digits, and passes the reply to parse_range_count, which searches for the other 35.
 * RangeClient::create must succeed first; it fixes the HTTPS-only transport, time-outs and size
 * limit for the requests that follow. Failures travel back as text in the LookupResult.
 */
#include "core/audit/range_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "core/common/http_client.h"
#include "core/common/text.h"
#include "core/common/utf8.h"
#include "core/crypto/secret.h"

namespace kitewharf::audit {
namespace {

constexpr std::string_view kRequestFailed = "HIBP request failed: ";
constexpr std::string_view kReadFailed = "HIBP read failed: ";
// Together 40, the hex digits of a 20-byte SHA-1 digest.
constexpr std::size_t kPrefixLength = 5;
constexpr std::size_t kSuffixLength = 35;

std::string request_failed(std::string_view description) {
  return std::string(kRequestFailed) + std::string(description);
}
std::string read_failed(std::string_view description) {
  return std::string(kReadFailed) + std::string(description);
}

bool is_https_url(std::string_view url) {
  return starts_with_ascii_nocase(url, "https://") && url.size() > std::string_view("https://").size();
}

// Rust-style reading of a u64: an optional "+", then decimal digits only; the first problem
// met from left to right names the error.
LookupResult<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("parse count: cannot parse integer from empty string"));
  // "+7" reads as 7, but a lone "+" is an invalid digit, not an empty string. A second sign fails
  // in the loop.
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("parse count: invalid digit found in string"));
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("parse count: invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes; digit 6 lowers the limit
    // to ...160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return tl::unexpected(std::string("parse count: number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  // The size test turns a prefix match into equality.
  return a.size() == b.size() && starts_with_ascii_nocase(a, b);
}

}  // namespace

struct RangeClient::Impl {
  HttpClient http;
  std::string base_url;
};

RangeClient::RangeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RangeClient::RangeClient(RangeClient&&) noexcept = default;
RangeClient& RangeClient::operator=(RangeClient&&) noexcept = default;
// Defaulted here, after Impl is defined, because unique_ptr needs the complete type to delete it.
RangeClient::~RangeClient() = default;

LookupResult<RangeClient> RangeClient::create(const BreachService& service,
                                              std::chrono::milliseconds connect_timeout,
                                              std::chrono::milliseconds request_timeout) {
  // Trailing slashes go, so that appending "/range/" later does not double them.
  std::string_view base = service.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!is_https_url(base)) {
    return tl::unexpected(request_failed("the range service URL must start with https://"));
  }
  HttpSettings settings;
  settings.connect_timeout = connect_timeout;
  settings.request_timeout = request_timeout;
  settings.protocols = "https";
  settings.ca_path = service.ca_path;
  settings.max_body_bytes = kMaxRangeReplyBytes;
  auto http = HttpClient::create(settings);
  if (!http) return tl::unexpected(request_failed(http.error()));
  return RangeClient(std::make_unique<Impl>(Impl{std::move(*http), std::string(base)}));
}

// Needs a client that has not been moved from, since a move leaves impl_ null.
LookupResult<std::string> RangeClient::fetch_range(std::string_view prefix) {
  HttpRequest request;
  request.url = impl_->base_url + "/range/" + std::string(prefix);
  auto reply = impl_->http.perform(request);
  if (!reply) {
    const HttpFailure& failure = reply.error();
    switch (failure.kind) {
      case HttpFailureKind::Status:
        return tl::unexpected(request_failed("HTTP status " + std::to_string(failure.status)));
      case HttpFailureKind::TooLarge:
        return tl::unexpected(
            read_failed("the reply is larger than " + std::to_string(kMaxRangeReplyBytes) + " bytes"));
      case HttpFailureKind::Read:
        return tl::unexpected(read_failed(failure.description));
      case HttpFailureKind::Transport:
        // Leaves the switch for the general message below, which carries the transport's own
        // description.
        break;
    }
    return tl::unexpected(request_failed(failure.description));
  }
  if (!is_valid_utf8(reply->body)) return tl::unexpected(read_failed("the reply is not UTF-8 text"));
  // The body is a member of `reply`, so without the move it would be copied.
  return std::move(reply->body);
}

LookupResult<std::uint64_t> parse_range_count(std::string_view body, std::string_view suffix) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A last line without a newline must end the loop here: npos + 1 wraps to 0 and would yield
    // the same body for ever.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view left = trim_unicode_whitespace(line.substr(0, colon));
    if (left.size() != kSuffixLength || !equal_ascii_nocase(left, suffix)) continue;
    // The first matching line decides, even when its count does not parse; later lines are not
    // read.
    return parse_u64(trim_unicode_whitespace(line.substr(colon + 1)));
  }
  // No match, or an empty body, means a count of zero and not an error.
  return std::uint64_t{0};
}

LookupResult<std::uint64_t> hibp_range_count(RangeClient& client, std::string_view password) {
  crypto::SecretArray<EVP_MAX_MD_SIZE> digest;
  unsigned int digest_length = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &digest_length, EVP_sha1(), nullptr) != 1 ||
      digest_length != 20) {
    return tl::unexpected(request_failed("SHA-1 is not available"));
  }
  crypto::SecretArray<40> hex;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < 20; ++i) {
    // High half first: byte 0x5C becomes '5' then 'C'.
    hex.data()[2 * i] = static_cast<std::uint8_t>(kDigits[digest.data()[i] >> 4]);
    hex.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[digest.data()[i] & 0x0F]);
  }
  const std::string_view text(reinterpret_cast<const char*>(hex.data()), 40);
  auto body = client.fetch_range(text.substr(0, kPrefixLength));
  if (!body) return tl::unexpected(std::move(body.error()));
  // The remaining 35 digits are compared locally and are not part of the request.
  return parse_range_count(*body, text.substr(kPrefixLength));
}

}  // namespace kitewharf::audit
