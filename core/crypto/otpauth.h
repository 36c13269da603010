#pragma once
// Reader of "otpauth://totp/" URIs, the form in which authenticator apps hand out keys:
//   otpauth://totp/<label>?secret=<base32>&issuer=<text>&algorithm=SHA1|SHA256|SHA512
//                         &digits=6..8&period=<seconds>
//
// Rules:
//   - the prefix "otpauth://totp/" is case-sensitive; anything else (counter-based "hotp" URIs,
//     an upper-case scheme) is refused;
//   - the label (up to the first "?") is percent-decoded, then split at its first ":" into
//     issuer and account (no colon: the whole label is the account, no issuer); nothing is
//     trimmed;
//   - query parameters are split at "&" (empty parameters skipped) and each at its first "="; names are
//     lower-cased, values kept; parameters apply left to right, a repeated name replaces the
//     earlier value, unknown names are ignored, and the first failing parameter ends the parse;
//   - "secret" is upper-cased and base32-decoded (unpadded, then padded; not percent-decoded);
//     "issuer" is percent-decoded and replaces the label's issuer; "algorithm" is compared
//     upper-cased; "digits" and "period" are plain decimal numbers with an optional "+".
//
// Errors: `VaultError::invalid_header` with one of
//   "not a valid otpauth://totp/ URI", "missing secret parameter", "invalid digits",
//   "digits must be between 6 and 8", "invalid period", "unsupported algorithm: {value}",
//   "invalid base32 secret: {kind} at {position}".
// Secrets: the key ends up in `TotpConfig::secret`; no error text carries any part of it.
// Labels and issuers whose decoded bytes are not UTF-8 get U+FFFD for each bad sequence.
// Thread-safe (pure functions).

#include <string>
#include <string_view>

#include "core/common/vault_error.h"
#include "core/crypto/totp.h"

namespace kitewharf::crypto {

[[nodiscard]] Result<TotpConfig> parse_otpauth_uri(std::string_view uri);

// Decodes percent escapes byte by byte: "%" and two characters that read as an unsigned
// hexadecimal byte (two hex digits of either case, or "+" and one digit) give that byte;
// missing characters at the very end count as "0" ("%" at the end gives byte 0, "%4" gives
// 0x40); "%" with two characters that do not read as a byte is dropped together with them;
// everything else, "+" included, is copied. The bytes are then read as UTF-8, each ill-formed
// sequence becoming U+FFFD.
[[nodiscard]] std::string percent_decode_uri_text(std::string_view text);

}  // namespace kitewharf::crypto
