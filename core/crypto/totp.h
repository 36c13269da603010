#pragma once
// Time-based one-time passwords (RFC 6238) with the dynamic truncation of RFC 4226.
//
// A `TotpConfig` comes from `parse_otpauth_uri` (otpauth.h) or, for a bare base32 key, is
// built by the caller with the defaults below (period 30, 6 digits, SHA-1, no issuer).
//
// Contract: `period` >= 1 and `digits` in 6..8. The parser and the defaults guarantee both;
// a config breaking them is a programming error (the functions stop the process rather than
// divide by zero or print a wrong-length code).
//
// Secrets: `secret` is the shared key and lives in a `SecretBytes` (so the config is
// move-only). The code itself is not secret. Thread-safe: pure functions, plus the clock
// passed in.

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/clock.h"
#include "core/crypto/secret.h"

namespace kitewharf::crypto {

enum class TotpAlgorithm : std::uint8_t { Sha1, Sha256, Sha512 };

struct TotpConfig {
  SecretBytes secret;                 // the base32-decoded shared key
  std::optional<std::string> issuer;  // service name
  std::string account;                // account name from the label
  std::uint64_t period = 30;          // seconds per time step, at least 1
  std::uint32_t digits = 6;           // 6, 7 or 8
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
};

// The code for `unix_seconds` (seconds since 1970-01-01 00:00:00 UTC): HMAC of the 8-byte
// big-endian counter unix_seconds / period, dynamically truncated to 31 bits, modulo
// 10^digits, written with leading zeros to exactly `digits` characters.
[[nodiscard]] std::string totp_code(const TotpConfig& config, std::uint64_t unix_seconds);

// `totp_code` at the clock's current time (whole seconds; a time before 1970 counts as 0).
[[nodiscard]] std::string totp_now(const TotpConfig& config, const Clock& clock);

// Seconds the current code stays valid: period - (now % period), from 1 to `period` (exactly
// on a step boundary it is `period`, never 0).
[[nodiscard]] std::uint64_t totp_seconds_remaining(std::uint64_t period, const Clock& clock);

}  // namespace kitewharf::crypto
