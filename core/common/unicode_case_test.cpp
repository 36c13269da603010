#include "core/common/unicode_case.h"

#include <gtest/gtest.h>

namespace kitewharf {
namespace {

TEST(UnicodeCaseTest, FullMappingsWithoutLanguageRules) {
  EXPECT_EQ(unicode_to_upper("stra\xC3\x9F"
                             "e"),
            "STRASSE");                                  // ß -> SS
  EXPECT_EQ(unicode_to_upper("i"), "I");                 // no Turkish dotted I
  EXPECT_EQ(unicode_to_lower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + U+0307
  EXPECT_EQ(unicode_to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");                        // ΟΔΟΣ -> οδος
  EXPECT_EQ(unicode_to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα (not final)
  EXPECT_EQ(unicode_to_upper(""), "");
  EXPECT_EQ(unicode_to_upper("a\xFFz\xC3"), "A\xFFZ\xC3");  // ill-formed bytes pass unchanged
  // Growth beyond the first buffer guess: U+0390 upper-cases to three code points (6 bytes).
  std::string greek;
  for (int i = 0; i < 40; ++i) greek += "\xCE\x90";
  EXPECT_EQ(unicode_to_upper(greek).size(), 40u * 6u);
}

TEST(UnicodeCaseTest, WipeLeavesAnEmptyString) {
  std::string text = "a secret that is longer than the small-string buffer";
  wipe_string(text);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace kitewharf
