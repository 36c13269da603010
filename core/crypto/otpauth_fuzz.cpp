// Fuzzes the otpauth URI reader and the base32 key decoder with arbitrary bytes: neither may
// crash, and an accepted URI must satisfy the contract that totp_code relies on.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto/base32.h"
#include "core/crypto/otpauth.h"
#include "core/crypto/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kitewharf::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = parse_otpauth_uri(text)) {
    if (config->secret.empty() || config->period == 0 || config->digits < 6 || config->digits > 8)
      __builtin_trap();
    if (totp_code(*config, 1'700'000'000).size() != config->digits) __builtin_trap();
  }
  (void)percent_decode_uri_text(text);
  for (const auto padding : {Base32Padding::None, Base32Padding::Padded}) {
    const auto decoded = base32_decode(text, padding);
    if (!decoded && decoded.error().position > size) __builtin_trap();
    if (decoded && decoded->size() > size * 5 / 8) __builtin_trap();
  }
  (void)decode_base32_secret(text);
  return 0;
}
