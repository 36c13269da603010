/*
 * Checks the base64url codec in both directions with known vectors, then the exact message for
 * each kind of refused input. Messages are compared in full, so changing their wording or the
 * offset they report breaks these tests.
 */
#include "core/crypto/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64UrlTest, Rfc4648VectorsWithoutPadding) {
  struct Case {
    std::string_view plain;
    std::string_view text;
  };
  const Case cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64url_encode(ascii(c.plain)), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, ascii(c.plain));
  }
  // The two characters where the URL-safe alphabet differs from the standard one.
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), Bytes({0xfb, 0xff}));
}

TEST(Base64UrlTest, StrictDecoding) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // The alphabet is checked before the length: "Zm9v\n" has 5 characters but reports the offset of
  // the newline. "Zh" fails because h is 33 (binary 100001) and its low 4 bits lie beyond the
  // single decoded byte; "Zg" with 32 is the valid spelling.
  const Case cases[] = {
      {"Zg==", "invalid character at offset 2"},
      {"Zm 9v", "invalid character at offset 2"},
      {"Zm9v\n", "invalid character at offset 4"},
      {"+/8", "invalid character at offset 0"},
      {"Zm9vY", "invalid length 5"},
      {"Zh", "non-zero trailing bits"},
      {"Zm9", "non-zero trailing bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64url_decode(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace kitewharf::crypto
