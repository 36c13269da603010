/*
 * Turns an otpauth URI into a TotpConfig, or into an invalid-header error at the first thing it
 * cannot accept. The parser checks the prefix, takes issuer and account from the label, then hands
 * the query parameters one by one to a helper that writes into the same config, so later
 * parameters override the label and earlier ones. The secret is checked for presence only after
 * the whole query has been read. Text fields pass through the percent decoder, which builds raw
 * bytes first and repairs bad UTF-8 afterwards.
 */
#include "core/crypto/otpauth.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/common/unicode_case.h"
#include "core/crypto/base32.h"

namespace kitewharf::crypto {
namespace {

constexpr std::string_view kPrefix = "otpauth://totp/";

VaultError refused(std::string text) { return VaultError::invalid_header(std::move(text)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that two characters after a "%" stand for: two hex digits, or "+" and one.
std::optional<std::uint8_t> escaped_byte(char first, char second) {
  // The second character must be a hex digit in either form, so "++" gives nothing. A "-" is no
  // hex digit, which is why "-1" is refused while "+9" gives 9.
  const int low = hex_value(second);
  if (low < 0) return std::nullopt;
  if (first == '+') return static_cast<std::uint8_t>(low);
  const int high = hex_value(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

// Reads `bytes` as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one character or one ill-formed sequence and sets c negative for the
    // latter. Well-formed text is copied from the input as it stands, from start up to the new i.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// A plain decimal number with an optional leading "+", no blanks, no "-", within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since the wrapped result could look valid. For a
    // maximum of 4294967295 and 429496729 read so far, a final 5 allows up to 429496729 and
    // passes, while a final 6 allows only 429496728 and is refused. The subtraction cannot wrap
    // because both callers pass a maximum far above 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Expects the name already lower-cased by the caller. A name that matches no branch falls through
// to success and leaves config unchanged.
Status apply_parameter(std::string_view name, std::string_view value, TotpConfig& config) {
  if (name == "secret") {
    auto decoded = decode_base32_secret(value);
    if (!decoded) return fail(refused("invalid base32 secret: " + format_base32_error(decoded.error())));
    config.secret = std::move(*decoded);
  } else if (name == "issuer") {
    config.issuer = percent_decode_uri_text(value);
  } else if (name == "algorithm") {
    const std::string upper = unicode_to_upper(value);
    if (upper == "SHA1") {
      config.algorithm = TotpAlgorithm::Sha1;
    } else if (upper == "SHA256") {
      config.algorithm = TotpAlgorithm::Sha256;
    } else if (upper == "SHA512") {
      config.algorithm = TotpAlgorithm::Sha512;
    } else {
      return fail(refused("unsupported algorithm: " + std::string(value)));
    }
  } else if (name == "digits") {
    // Two different errors are possible: 4294967296 does not fit 32 bits and is "invalid digits",
    // while 9 parses and then fails the range check.
    const auto digits = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    if (!digits) return fail(refused("invalid digits"));
    if (*digits < 6 || *digits > 8) return fail(refused("digits must be between 6 and 8"));
    config.digits = static_cast<std::uint32_t>(*digits);
  } else if (name == "period") {
    const auto period = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
    if (!period || *period == 0) return fail(refused("invalid period"));
    config.period = *period;
  }
  return {};
}

}  // namespace

std::string percent_decode_uri_text(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      bytes += text[i++];
      continue;
    }
    // At the end of the text fewer than two characters may follow the "%", and "0" stands in for
    // the missing ones. For a final "%4" one is available, so the pair reads "40" and i moves on
    // by 2, exactly to the end.
    const std::size_t available = std::min<std::size_t>(2, text.size() - i - 1);
    const char first = available >= 1 ? text[i + 1] : '0';
    const char second = available >= 2 ? text[i + 2] : '0';
    if (const auto byte = escaped_byte(first, second)) bytes += static_cast<char>(*byte);
    i += 1 + available;
  }
  // Converted only once all bytes are joined, because a character may be spread over several
  // escapes: %C3 and %A4 are ill-formed alone but form one letter together.
  return utf8_lossy(bytes);
}

Result<TotpConfig> parse_otpauth_uri(std::string_view uri) {
  if (!uri.starts_with(kPrefix)) return fail(refused("not a valid otpauth://totp/ URI"));
  std::string_view rest = uri.substr(kPrefix.size());
  const std::size_t question = rest.find('?');
  const std::string_view label = rest.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);

  TotpConfig config;
  // Decoded before the search for the colon, so an escaped %3A splits the label too. A label
  // starting with a colon gives an empty issuer, not an absent one.
  const std::string decoded_label = percent_decode_uri_text(label);
  if (const std::size_t colon = decoded_label.find(':'); colon != std::string::npos) {
    config.issuer = decoded_label.substr(0, colon);
    config.account = decoded_label.substr(colon + 1);
  } else {
    config.account = decoded_label;
  }

  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    // The query is shortened before the empty-parameter check below; otherwise the continue would
    // meet the same "&" forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (parameter.empty()) continue;
    const std::size_t eq = parameter.find('=');
    const std::string name = unicode_to_lower(parameter.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : parameter.substr(eq + 1);
    KW_TRY(apply_parameter(name, value, config));
  }

  // Checked after the loop, so a bad parameter is reported ahead of a missing secret, and a later
  // empty "secret=" that replaced a good one is caught as well.
  if (config.secret.empty()) return fail(refused("missing secret parameter"));
  return config;
}

}  // namespace kitewharf::crypto
