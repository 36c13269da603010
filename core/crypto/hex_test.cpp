/*
 * Checks the hex encoders against fixed strings and by a round trip over every byte value, then
 * feeds the decoder malformed text. The last test covers the byte comparison, with differences at
 * either end and in length.
 */
#include "core/crypto/hex.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/crypto/ct_equal.h"

namespace kitewharf::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexTest, EncodesTwoDigitsPerByteInBothCases) {
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0f, 0xa0}), "000fa0");
  EXPECT_EQ(hex_lower(Bytes{}), "");
  EXPECT_EQ(hex_upper(Bytes{0xab}), "AB");
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string lower = hex_lower(all);
  // 256 bytes make 512 digits; the last four bytes start at digit 2 * 252 = 504.
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  EXPECT_EQ(lower.substr(504), "fcfdfeff");
  EXPECT_EQ(hex_upper(all).substr(504), "FCFDFEFF");
  EXPECT_EQ(hex_decode(lower), all);
  EXPECT_EQ(hex_decode(hex_upper(all)), all);
}

TEST(HexTest, DecodingIsStrict) {
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_EQ(hex_decode("aB09"), (Bytes{0xab, 0x09}));
  for (const char* bad : {"a", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "zz"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
  // The explicit length keeps the NUL as a second character; as a plain C string this would be one
  // character and fail for its odd length instead.
  EXPECT_FALSE(hex_decode(std::string_view("0\0", 2)).has_value());
}

TEST(CtEqualTest, ComparesContentAndLength) {
  const Bytes a = {1, 2, 3, 4};
  EXPECT_TRUE(ct_equal(a, Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(ct_equal(a, Bytes{1, 2, 3, 5}));
  EXPECT_FALSE(ct_equal(a, Bytes{0, 2, 3, 4}));
  EXPECT_FALSE(ct_equal(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(ct_equal(a, Bytes{1, 2, 3, 4, 0}));
  EXPECT_TRUE(ct_equal(Bytes{}, Bytes{}));
  EXPECT_FALSE(ct_equal(Bytes{}, Bytes{0}));
}

}  // namespace
}  // namespace kitewharf::crypto
