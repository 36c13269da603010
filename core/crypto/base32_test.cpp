/*
 * Checks the base32 decoder in both padding forms, its error texts, and the lenient entry point
 * for typed keys. Each table row holds either expected bytes or an expected error with kind and
 * position. The rows on errors matter most for a maintainer: they fix which check runs first when
 * an input is wrong in more than one way.
 */
#include "core/crypto/base32.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::crypto {
namespace {

// Turns each byte into a char, so bytes such as 0xde compare equal to the same escape in an
// expected literal.
std::string as_text(const SecretBytes& bytes) {
  return std::string(bytes.span().begin(), bytes.span().end());
}

using Kind = Base32ErrorKind;

// One row of the decoding table: want_error selects the branch, and want_bytes is ignored when it
// is set.
struct Case {
  std::string_view name;
  std::string_view input;
  Base32Padding padding;
  std::string_view want_bytes;  // when want_error is empty
  std::optional<Base32Error> want_error;
};

TEST(Base32Test, DecodesOrNamesKindAndPosition) {
  constexpr auto kNone = Base32Padding::None;
  constexpr auto kPadded = Base32Padding::Padded;
  // Padded rows show the order of checks. In "MZXW6YTBOI!=====" the trailing "=" are stripped
  // first, leaving 3 symbols in the second block; 3 is no valid count, so the error is the padding
  // length at 8 + 3 = 11 and the "!" is not reported. In "MZ=Q====" 4 symbols remain, which is a
  // valid count, so the inner "=" is reported as a symbol at 2. For trailing bits, "MZ" carries 10
  // bits for one byte, and the low 2 bits of Z (25, binary 11001) are 01, not zero.
  const Case cases[] = {
      // RFC 4648 section 10 vectors, both forms.
      {"empty plain", "", kNone, "", {}},
      {"f", "MY", kNone, "f", {}},
      {"fo", "MZXQ", kNone, "fo", {}},
      {"foo", "MZXW6", kNone, "foo", {}},
      {"foob", "MZXW6YQ", kNone, "foob", {}},
      {"fooba", "MZXW6YTB", kNone, "fooba", {}},
      {"foobar", "MZXW6YTBOI", kNone, "foobar", {}},
      {"empty padded", "", kPadded, "", {}},
      {"f padded", "MY======", kPadded, "f", {}},
      {"fo padded", "MZXQ====", kPadded, "fo", {}},
      {"foo padded", "MZXW6===", kPadded, "foo", {}},
      {"foob padded", "MZXW6YQ=", kPadded, "foob", {}},
      {"foobar padded", "MZXW6YTBOI======", kPadded, "foobar", {}},
      {"padded blocks concatenate", "MY======MZXW6===", kPadded, "ffoo", {}},
      // Lengths: unpadded 1, 3 and 6 (mod 8) stop one short; padded stops at the last full block.
      {"plain length 1", "M", kNone, "", Base32Error{Kind::InvalidLength, 0}},
      {"plain length 11", "MZXW6YTBOIM", kNone, "", Base32Error{Kind::InvalidLength, 10}},
      {"plain length 6", "MZXW6Y", kNone, "", Base32Error{Kind::InvalidLength, 5}},
      {"padded length 10", "MZXW6YTBOI", kPadded, "", Base32Error{Kind::InvalidLength, 8}},
      {"padded length 3", "MY=", kPadded, "", Base32Error{Kind::InvalidLength, 0}},
      // Symbols: lower case, blanks, "=" in the unpadded form, "=" inside a padded block.
      {"lower case", "mzxw6", kNone, "", Base32Error{Kind::InvalidSymbol, 0}},
      {"blank", "MZXW 6YT", kNone, "", Base32Error{Kind::InvalidSymbol, 4}},
      {"digit 1", "MZXW6YT1", kNone, "", Base32Error{Kind::InvalidSymbol, 7}},
      {"pad in plain", "MY======", kNone, "", Base32Error{Kind::InvalidSymbol, 2}},
      {"pad inside plain block", "MZXW6===", kNone, "", Base32Error{Kind::InvalidSymbol, 5}},
      {"pad before data", "MZ=Q====", kPadded, "", Base32Error{Kind::InvalidSymbol, 2}},
      {"bad symbol in second block", "MZXW6YTBOI!=====", kPadded, "",
       Base32Error{Kind::InvalidPaddingLength, 11}},
      {"bad symbol in full block", "MZXW6YTB!ZXW6YTB", kPadded, "", Base32Error{Kind::InvalidSymbol, 8}},
      // Unused low bits of the last symbol.
      {"trailing bits plain", "MZ", kNone, "", Base32Error{Kind::NonZeroTrailingBits, 1}},
      {"trailing bits second block", "MZXW6YTBOJ", kNone, "", Base32Error{Kind::NonZeroTrailingBits, 9}},
      {"trailing bits padded", "MZ======", kPadded, "", Base32Error{Kind::NonZeroTrailingBits, 1}},
      // Padding: 2, 5 and 7 "=" (or 8) never end a valid block.
      {"all padding", "========", kPadded, "", Base32Error{Kind::InvalidPaddingLength, 0}},
      {"seven pads", "M=======", kPadded, "", Base32Error{Kind::InvalidPaddingLength, 1}},
      {"two pads", "MZXW6Y==", kPadded, "", Base32Error{Kind::InvalidPaddingLength, 6}},
      {"five pads in second block", "MZXW6YTBMZX=====", kPadded, "",
       Base32Error{Kind::InvalidPaddingLength, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = base32_decode(c.input, c.padding);
    if (c.want_error) {
      // An ASSERT is needed before reading error() or the value, since the other alternative is
      // absent. It leaves the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want_error) << format_base32_error(got.error());
    } else {
      ASSERT_TRUE(got.has_value()) << format_base32_error(got.error());
      EXPECT_EQ(as_text(*got), c.want_bytes);
    }
  }
}

TEST(Base32Test, ErrorTextsNameKindAndPosition) {
  EXPECT_EQ(format_base32_error({Kind::InvalidLength, 3}), "invalid length at 3");
  EXPECT_EQ(format_base32_error({Kind::InvalidSymbol, 0}), "invalid symbol at 0");
  EXPECT_EQ(format_base32_error({Kind::NonZeroTrailingBits, 15}), "non-zero trailing bits at 15");
  EXPECT_EQ(format_base32_error({Kind::InvalidPaddingLength, 8}), "invalid padding length at 8");
}

// Failures come from the padded attempt, even for input that looks unpadded, so these expectations
// follow the padded form's rules.
TEST(Base32Test, SecretIsUpperCasedThenTriedWithoutAndWithPadding) {
  struct SecretCase {
    std::string_view name;
    std::string_view input;
    std::string_view want_bytes;
    std::optional<Base32Error> want_error;
  };
  // "JBSW Y3DPEHPK3PXP" has 17 bytes; the padded attempt rejects it for its length at 17 - 17 % 8
  // = 16 before it ever looks at the blank. In the last row the input literal is split because a
  // hex escape takes in all hex digits that follow, and the "AA" would be swallowed. Its "!" is at
  // byte 5 as typed but at 4 after the 3-byte ligature becomes "FF".
  const SecretCase cases[] = {
      {"upper", "JBSWY3DPEHPK3PXP", "Hello!\xde\xad\xbe\xef", {}},
      {"lower", "jbswy3dpehpk3pxp", "Hello!\xde\xad\xbe\xef", {}},
      // U+017F LATIN SMALL LETTER LONG S upper-cases to "S".
      {"long s", "JB\xC5\xBFWY3DPEHPK3PXP", "Hello!\xde\xad\xbe\xef", {}},
      {"padded on second attempt", "jbswy3dpee======", "Hello!", {}},
      // The second attempt's error is reported: here the padded form's length check.
      {"blank, odd length", "JBSW Y3DPEHPK3PXP", "", Base32Error{Kind::InvalidLength, 16}},
      {"blank, block length", "JBSWY3DP EHPK3PX", "", Base32Error{Kind::InvalidSymbol, 8}},
      {"escaped padding", "JBSWY3DPEE%3D%3D%3D%3D%3D%3D", "", Base32Error{Kind::InvalidLength, 24}},
      // U+FB00 (3 bytes) upper-cases to "FF" (2 bytes): the position counts the upper-cased text.
      {"position after mapping",
       "\xEF\xAC\x80"
       "AA!AAA",
       "", Base32Error{Kind::InvalidSymbol, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_base32_secret(c.input);
    if (c.want_error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want_error) << format_base32_error(got.error());
    } else {
      ASSERT_TRUE(got.has_value()) << format_base32_error(got.error());
      EXPECT_EQ(as_text(*got), c.want_bytes);
      // Must hold for the holder the caller receives, on either attempt. The "jbswy3dpee======"
      // row decodes into a 10-byte buffer and is then copied into a new 6-byte one, so it covers
      // that path too.
      EXPECT_TRUE(got->registration().registered());
    }
  }
}

}  // namespace
}  // namespace kitewharf::crypto
