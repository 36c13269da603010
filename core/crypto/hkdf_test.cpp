#include "core/crypto/hkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/hex.h"

namespace kitewharf::crypto {
namespace {

// RFC 5869 appendix A, test cases 1 (salt and info) and 3 (no salt, no info), and an empty
// input key (an empty PIN reaches the SPAKE2 password expansion this way), checked with
// Python's hmac.
TEST(HkdfTest, Rfc5869Vectors) {
  struct Case {
    std::string name, ikm, salt, info, okm;
  };
  const Case cases[] = {
      {"case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"empty input key", "", "", "5350414b4532207077",
       "eb42149b09ad8891ad57a88fdfd7e6f73fee98200a2807693439f6c2e729575ceeaf049c609dff96bdea7ec83ac0d66f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ikm = hex_decode(c.ikm).value();
    const auto salt = hex_decode(c.salt).value();
    const auto info = hex_decode(c.info).value();
    std::vector<std::uint8_t> out(c.okm.size() / 2);
    hkdf_sha256(ikm, salt, info, out);
    EXPECT_EQ(hex_lower(out), c.okm);
  }
}

}  // namespace
}  // namespace kitewharf::crypto
