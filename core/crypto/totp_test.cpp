/*
 * Checks the code generator in three ways: against fixed reference codes, against the external
 * oathtool command on pseudo-random inputs, and through a manually set clock for the current code
 * and the countdown. The random comparison also passes through parse_otpauth_uri, so one key
 * reaches the generator as base32 and oathtool as hex. The oathtool command has to be runnable,
 * since a non-zero exit status fails the test.
 */
#include "core/crypto/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "core/crypto/otpauth.h"
#include "testing/run_command.h"

namespace kitewharf::crypto {
namespace {

// The characters of `key` are used directly as the key bytes, without base32 decoding. Issuer and
// account keep their defaults, as the calculation does not read them.
TotpConfig config_with(std::string_view key, TotpAlgorithm algorithm, std::uint32_t digits,
                       std::uint64_t period = 30) {
  TotpConfig config;
  config.secret = SecretBytes::from({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  config.algorithm = algorithm;
  config.digits = digits;
  config.period = period;
  return config;
}

// RFC 6238 appendix B: each hash has its own seed of 20, 32 and 64 bytes.
TEST(TotpTest, MatchesRfc6238ReferenceValues) {
  const std::string sha1_key = "12345678901234567890";
  const std::string sha256_key = "12345678901234567890123456789012";
  const std::string sha512_key = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    std::uint64_t time;
    std::string_view sha1, sha256, sha512;
  };
  // 1111111109 and 1111111111 lie on either side of a step boundary (counters 37037036 and
  // 37037037), so their codes differ. The last time does not fit in 32 bits.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
  };
  const auto sha1 = config_with(sha1_key, TotpAlgorithm::Sha1, 8);
  const auto sha256 = config_with(sha256_key, TotpAlgorithm::Sha256, 8);
  const auto sha512 = config_with(sha512_key, TotpAlgorithm::Sha512, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(totp_code(sha1, c.time), c.sha1);
    EXPECT_EQ(totp_code(sha256, c.time), c.sha256);
    EXPECT_EQ(totp_code(sha512, c.time), c.sha512);
  }
  // Fewer digits keep the low digits, leading zeros included.
  EXPECT_EQ(totp_code(config_with(sha1_key, TotpAlgorithm::Sha1, 7), 1111111109), "7081804");
  EXPECT_EQ(totp_code(config_with(sha1_key, TotpAlgorithm::Sha1, 6), 1111111109), "081804");
}

std::string run_command(const std::string& command) {
  auto [status, out] = kitewharf::testing::run_command(command);
  // A bad status is recorded without stopping, so the output is still returned and compared by the
  // caller.
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The bytes are read as unsigned, since a negative char would index outside the digit table.
  for (const unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Unpadded RFC 4648 base32, lower case: what an authenticator URI might carry.
std::string to_base32_lower(std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char b : bytes) {
    // At most 4 bits are pending when a byte arrives, so the older bits shifted off the top have
    // already been written out.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Left-over bits are filled with zeros on the right: the single byte 0xff gives 31 ('7'), then
  // 111 becomes 11100, which is 28 ('4').
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Random keys, times, digits, periods and hashes, parsed from an otpauth URI with a lower-case
// base32 key, agree with Debian's oathtool given the same key in hexadecimal.
TEST(TotpTest, AgreesWithOathtoolOnRandomKeysAndTimes) {
  // The fixed seed makes every run draw the same sequence, so a failing round can be repeated.
  std::mt19937_64 rng(20240611);
  const char* const names[] = {"sha1", "sha256", "sha512"};
  for (int round = 0; round < 36; ++round) {
    const int algorithm = round % 3;
    std::string key(10 + rng() % 60, '\0');  // 10..69 bytes: shorter and longer than a block of SHA-1
    for (auto& b : key) b = static_cast<char>(rng());
    const std::uint64_t time = rng() % 40000000000ull;
    const std::uint32_t digits = 6 + static_cast<std::uint32_t>(rng() % 3);
    const std::uint64_t periods[] = {30, 60, 1, 17, 3600};
    const std::uint64_t period = periods[rng() % 5];

    const std::string uri = "otpauth://totp/Test:round" + std::to_string(round) +
                            "?secret=" + to_base32_lower(key) + "&algorithm=" + names[algorithm] +
                            "&digits=" + std::to_string(digits) + "&period=" + std::to_string(period);
    const auto config = parse_otpauth_uri(uri);
    // Has to be an ASSERT: it leaves the test before `*config` is read from a failed parse.
    ASSERT_TRUE(config.has_value()) << format_vault_error(config.error());

    const std::string command = std::string("oathtool --totp=") + names[algorithm] + " -d " +
                                std::to_string(digits) + " -s " + std::to_string(period) + "s --now=@" +
                                std::to_string(time) + " " + to_hex(key);
    SCOPED_TRACE(command);
    EXPECT_EQ(totp_code(*config, time), run_command(command));
  }
}

TEST(TotpTest, SecondsRemainingRunFromPeriodDownToOne) {
  ManualClock clock;
  struct Case {
    std::int64_t ms;
    std::uint64_t period;
    std::uint64_t want;
  };
  // In the first case 59 % 30 is 29, which leaves 1. With period 1 the remainder is always 0, so
  // the result stays 1.
  const Case cases[] = {
      {59'000, 30, 1},   // 29 seconds into a step
      {60'000, 30, 30},  // exactly on a boundary: the whole period, never 0
      {60'999, 30, 30},  // milliseconds do not count
      {61'000, 30, 29}, {119'000, 60, 1}, {5'000, 1, 1}, {-5'000, 30, 30},  // before 1970 counts as time 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    clock.set_ms(c.ms);
    EXPECT_EQ(totp_seconds_remaining(c.period, clock), c.want);
  }
}

TEST(TotpTest, NowUsesTheClockInWholeSeconds) {
  const auto config = config_with("12345678901234567890", TotpAlgorithm::Sha1, 8);
  // Rounding 999 ms up would give 1111111110, the first second of the next step, and so a
  // different code.
  ManualClock clock(1111111109'999);
  EXPECT_EQ(totp_now(config, clock), "07081804");
  clock.set_ms(59'000);
  EXPECT_EQ(totp_now(config, clock), "94287082");
}

}  // namespace
}  // namespace kitewharf::crypto
