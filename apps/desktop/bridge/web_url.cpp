/*
 * Reads an absolute URL down to its scheme, host and port, working on a cleaned copy of the input.
 * parse_absolute_url lowers the scheme, finds the authority and drops user info;
 * parse_host_and_port then splits off the port and hands the host text to parse_host. There a
 * bracketed host goes through the IPv6 pair, a non-special one through the opaque encoder, and the
 * rest through decoding, UTS #46 mapping and, when it ends in a number, IPv4. The only state kept
 * between calls is ICU's handle, made on first use.
 */
#include "apps/desktop/bridge/web_url.h"

#include <unicode/uidna.h>

#include <array>
#include <limits>
#include <memory>
#include <vector>

namespace kitewharf::bridge {
namespace {

using Failure = tl::unexpected<UrlParseFailure>;
const Failure kInvalid{UrlParseFailure::Invalid};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// "file" is special yet has no default port, so it needs its own test; default_port gives nullopt
// for it as for an unknown scheme.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// '%' is refused here but not in the host set: a special host has been percent-decoded before this
// test, while an opaque host may keep its escapes.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ---------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // -1 stands for the end, so looking one place ahead needs no length check. The unsigned cast
  // keeps a 0xFF byte at 255, apart from that mark.
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // Guards the array: past this test piece is at most 7, so the write at the foot of the loop
    // stays in bounds.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex, so step back and read them again as decimal. The dotted form
      // fills two pieces, hence piece may be 6 at most.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<std::uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const std::uint32_t number = static_cast<std::uint32_t>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end, last one first, leaving the zeros between. For
  // "::1" piece is 2 and compress 1, so one swap carries the 1 from index 1 to index 7. Without
  // "::" all eight pieces must be given.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // first of equal runs: 2001:db8:0:0:1:0:0:1 becomes [2001:db8::1:0:0:1].
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// ---- IPv4 ---------------------------------------------------------------------------------

// A part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); saturates above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // A lone "0" stays decimal, and "0x" with nothing after it reads as 0. "08" is octal and fails
  // on the digit 8.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : in) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap keeps the next multiplication within 64 bits however long the input is. It lies
    // above 2^32, the largest limit parse_ipv4 tests against, so a capped number is still refused.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked; "a." gives "a" and an empty
// part. The views point into the input, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits count as a number even where parse_ipv4_number would refuse them. Thus "example.09"
  // goes on to parse_ipv4 and fails there rather than passing as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the earlier ones leave. "127.1" has two parts, so the last must
  // be below 2^24, and 127 << 24 plus 1 gives 127.0.0.1. With 1 to 4 parts the shift lies between
  // 8 and 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- Domains ------------------------------------------------------------------------------

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An incomplete or non-hex escape stays as it is. Decoding is a single pass: "%2541" becomes
    // "%41", whose '%' parse_host then refuses.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// UTF-8 decode without BOM handling beyond the standard's: ill-formed sequences become U+FFFD.
std::string utf8_with_replacement(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    }
    bool ok = n != 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each sequence length, to refuse overlong forms: C0 80 decodes to 0,
    // below 0x80. Surrogates and values past U+10FFFF are refused as well.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte survives: E2
      // 41 gives U+FFFD and then 'A'.
      ++i;
    }
  }
  return out;
}

// Opens ICU's UTS #46 handle once, under the thread-safe initialisation of a local static. A
// failed opening is kept too, as nullptr; domain_to_ascii then refuses the hosts that need ICU
// while plain ASCII ones still work.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(status) ? made : nullptr, uidna_close);
  }();
  return idna.get();
}

// Maps a decoded host to its ASCII form. Plain ASCII needs only lower-casing, but a label starting
// with "xn--" must go through ICU as well, which checks its Punycode.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    bool punycode_label = false;
    for (const auto label : split_dots(domain)) {
      punycode_label = punycode_label || (label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                                          ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
    }
    if (!punycode_label) {
      std::string lowered = domain;
      for (char& c : lowered) c = ascii_lower(c);
      return lowered.empty() ? std::nullopt : std::optional<std::string>(lowered);
    }
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  // Should the result not fit, ICU sets a failure status, so the host is refused rather than cut
  // short.
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || n < 0) return std::nullopt;
  // The URL standard turns off hyphen and DNS length checks; every other error fails the host.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports an invalid name in info.errors while status can still be success, so both need
  // testing.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

// Host of a non-special scheme: no decoding, no case change, and existing escapes stay. Bytes
// outside 0x20 to 0x7E are escaped, so UTF-8 "é" becomes %C3%A9. Empty input gives an empty host,
// not a failure.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '%' && is_forbidden_host_code_point(c)) return std::nullopt;
    if (c < 0x20 || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The order matters: forbidden characters are tested after decoding and mapping, so "a%2Fb" is
// refused for its '/', and the IPv4 test sees the final text, so "%3127.1" becomes 127.0.0.1.
std::optional<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(in);
  const std::string domain = utf8_with_replacement(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Host and port from the text after the authority's last "@".
tl::expected<void, UrlParseFailure> parse_host_and_port(std::string_view text, std::string_view scheme,
                                                        ParsedUrl& url) {
  const bool special = is_special(scheme);
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the port's colon is the
    // one at index 5.
    if (text[i] == '[') inside_brackets = true;
    if (text[i] == ']') inside_brackets = false;
    if (text[i] == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = text.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return kInvalid;
  if (special && host_text.empty()) return kInvalid;
  auto host = parse_host(host_text, special);
  if (!host) return kInvalid;
  url.host = std::move(*host);
  if (colon == std::string_view::npos) return {};
  const std::string_view port_text = text.substr(colon + 1);
  std::uint32_t port = 0;
  for (const char c : port_text) {
    if (!is_digit(c)) return kInvalid;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return kInvalid;
  }
  // "host:" with nothing after the colon is valid and leaves the port unset, as does the scheme's
  // own default, such as 443 for https.
  if (!port_text.empty() && default_port(scheme) != port) url.port = static_cast<std::uint16_t>(port);
  return {};
}

}  // namespace

tl::expected<ParsedUrl, UrlParseFailure> parse_absolute_url(std::string_view input) {
  // Strip C0 controls and spaces at both ends, remove every tab and line break.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // The views taken below point into this copy, so it has to live until the host is serialised.
  std::string text;
  text.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return tl::unexpected(UrlParseFailure::NoScheme);
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return tl::unexpected(UrlParseFailure::NoScheme);
  ParsedUrl url;
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(ascii_lower(text[k]));
  std::string_view rest = std::string_view(text).substr(i + 1);
  const bool special = is_special(url.scheme);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    url.host = std::string();
    if (rest.empty() || !is_slash(rest[0])) return url;
    rest.remove_prefix(1);
    if (rest.empty() || !is_slash(rest[0])) return url;
    rest.remove_prefix(1);
    const std::string_view buffer = rest.substr(0, rest.find_first_of("/\\?#"));
    const bool drive_letter =
        buffer.size() == 2 && is_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|');
    if (drive_letter || buffer.empty()) return url;
    auto host = parse_host(buffer, true);
    if (!host) return kInvalid;
    url.host = *host == "localhost" ? std::string() : std::move(*host);
    return url;
  }

  if (special) {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    return url;  // no authority: an opaque or plain path, never a failure
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  const auto at = authority.rfind('@');
  const std::string_view host_and_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_and_port.empty()) return kInvalid;
  if (auto ok = parse_host_and_port(host_and_port, url.scheme, url); !ok) return tl::unexpected(ok.error());
  return url;
}

}  // namespace kitewharf::bridge
