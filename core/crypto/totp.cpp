/*
 * Turns a shared key and a time into a decimal one-time code. The path runs from step counter
 * through HMAC and truncation to padded digits, and the clock-based functions share one helper
 * that reduces the clock to whole seconds. A broken contract or a failed HMAC ends the process, so
 * callers get no error value to check.
 */
#include "core/crypto/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kitewharf::crypto {
namespace {

[[noreturn]] void broken_contract(const char* what) {
  std::fprintf(stderr, "totp: %s\n", what);
  std::abort();
}

const EVP_MD* digest_of(TotpAlgorithm algorithm) {
  switch (algorithm) {
    case TotpAlgorithm::Sha1:
      return EVP_sha1();
    case TotpAlgorithm::Sha256:
      return EVP_sha256();
    case TotpAlgorithm::Sha512:
      return EVP_sha512();
  }
  broken_contract("unknown algorithm");
}

std::uint64_t unix_seconds_of(const Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  // The clamp comes before the cast, because a negative value would become a huge unsigned time.
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
}

}  // namespace

std::string totp_code(const TotpConfig& config, std::uint64_t unix_seconds) {
  if (config.period == 0) broken_contract("period must be at least 1");
  if (config.digits < 6 || config.digits > 8) broken_contract("digits must be between 6 and 8");

  std::uint64_t counter = unix_seconds / config.period;
  std::array<std::uint8_t, 8> message{};
  // Fills from the last byte back: time 59 with period 30 gives counter 1, stored as seven zero
  // bytes and then 1.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }

  // HMAC hashes a key longer than the block size first, so any key length is accepted.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key = config.secret.empty() ? &kNoKey : config.secret.data();
  SecretArray<EVP_MAX_MD_SIZE> digest;
  unsigned int digest_len = 0;
  if (HMAC(digest_of(config.algorithm), key, static_cast<int>(config.secret.size()), message.data(),
           message.size(), digest.data(), &digest_len) == nullptr ||
      digest_len < 20) {
    broken_contract("HMAC failed");
  }

  const std::uint8_t* d = digest.data();
  // The offset is 0 to 15, so the four bytes read below end at index 18 at most, within the
  // 20-byte minimum checked above.
  const unsigned offset = d[digest_len - 1] & 0x0f;
  const std::uint32_t truncated = (static_cast<std::uint32_t>(d[offset] & 0x7f) << 24) |
                                  (static_cast<std::uint32_t>(d[offset + 1]) << 16) |
                                  (static_cast<std::uint32_t>(d[offset + 2]) << 8) |
                                  static_cast<std::uint32_t>(d[offset + 3]);
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < config.digits; ++i) modulus *= 10;
  std::uint32_t value = truncated % modulus;

  // The digits are written from the right over a string of zeros, so 7081804 with 8 digits becomes
  // 07081804.
  std::string code(config.digits, '0');
  for (std::size_t i = code.size(); i-- > 0;) {
    code[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

std::string totp_now(const TotpConfig& config, const Clock& clock) {
  return totp_code(config, unix_seconds_of(clock));
}

std::uint64_t totp_seconds_remaining(std::uint64_t period, const Clock& clock) {
  if (period == 0) broken_contract("period must be at least 1");
  return period - unix_seconds_of(clock) % period;
}

}  // namespace kitewharf::crypto
