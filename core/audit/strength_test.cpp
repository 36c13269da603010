/*
 * Checks the assessment at three depths: whole results for sample passwords, the level rule alone
 * on given figures, and each entry of the common table. The samples pin bits, level and issues
 * together; the direct figures reach the exact limits that real passwords seldom hit.
 */
#include "core/audit/strength.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::audit {
namespace {

using S = PasswordStrength;

// These texts are written out again here, so a change of wording in the assessment makes the rows
// fail.
constexpr std::string_view kShort = "shorter than 8 characters";
constexpr std::string_view kOneClass = "uses only one character class";
constexpr std::string_view kCommon = "matches a commonly breached password";
constexpr std::string_view kSequence = "contains sequential characters";
constexpr std::string_view kRepeat = "contains repeated characters";

struct StrengthCase {
  std::string_view name;
  std::string_view password;
  double bits;
  PasswordStrength level;
  // The expected issues in the order the assessment adds them; the comparison is sensitive to
  // order.
  std::vector<std::string_view> issues;
};

// Most run samples start with "Qx9!", which supplies all four classes. The one-class issue then
// stays away and the run issue stands alone.
TEST(PasswordStrengthTest, RulesLevelsAndIssues) {
  // Bits are bytes x log2(pool): "Password" is 8 x log2(52), about 45.60, and " password" is 9 x
  // log2(58), about 52.72, as the blank adds the 32 symbols. Twelve symbols give 12 x 5 = 60
  // exactly, which is already Strong. In "1234567890" the step from 9 to 0 breaks the run, but by
  // then it is long past 4.
  const StrengthCase cases[] = {
      {"empty", "", 0.0, S::Weak, {"empty password"}},
      {"blank is not empty", " ", 5.0, S::Weak, {kShort, kOneClass}},
      {"7 bytes, four classes", "aB3$xY9", 45.882121961743465, S::Weak, {kShort}},
      {"8 lower, no runs", "qwzmxkpr", 37.603517745128734, S::Good, {kOneClass}},
      {"8 digits", "83619472", 26.575424759098897, S::Weak, {kOneClass}},
      {"9 digits", "836194725", 29.89735285398626, S::Fair, {kOneClass}},
      {"12 symbols: exactly 60 bits", "!#%&(*,.:<>@", 60.0, S::Strong, {kOneClass}},
      {"10 bytes of three classes", "Xq7Bm2Rk9W", 59.54196310386875, S::Good, {}},
      {"11 bytes of three classes", "Xq7Bm2Rk9Wz", 65.49615941425563, S::Strong, {}},
      // The common table, compared on the lower-cased text.
      {"common, mixed case", "Password", 45.603517745128734, S::Weak, {kCommon}},
      {"common, upper case", "PASSWORD", 37.603517745128734, S::Weak, {kOneClass, kCommon}},
      {"common and short", "Admin", 28.502198590705458, S::Weak, {kShort, kCommon}},
      {"common with a blank", " password", 52.721828956148144, S::Good, {}},
      {"common digits", "1234567890", 33.219280948873624, S::Weak, {kOneClass, kCommon, kSequence}},
      // Lengths count bytes, not characters.
      {"4 two-byte letters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0.0, S::Weak, {kOneClass}},
      {"Cyrillic letters only",
       "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
       0.0,
       S::Weak,
       {kOneClass}},
      {"short non-ASCII letters", "\xC3\xB1\xC3\xA9", 0.0, S::Weak, {kShort, kOneClass}},
      {"superscript digits are in no class", "\xC2\xB2\xC2\xB3\xC2\xB9\xC2\xB2", 0.0, S::Weak, {kOneClass}},
      {"four euro signs: 12 symbol bytes",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       60.0,
       S::Strong,
       {kOneClass}},
      {"non-ASCII letter adds no class", "qwzmxkp\xC3\xA9", 42.303957463269825, S::Good, {kOneClass}},
      // Runs of 4 on the lower-cased bytes.
      {"ascending letters", "Qx9!abcd", 52.4367108134211, S::Good, {kSequence}},
      {"descending digits", "Qx!k4321", 52.4367108134211, S::Good, {kSequence}},
      {"upper-case run", "qx9!ABCD", 52.4367108134211, S::Good, {kSequence}},
      {"alternating neighbours", "Qx9!abab", 52.4367108134211, S::Good, {kSequence}},
      {"run of 3 is not enough", "Qx9!abcQ", 52.4367108134211, S::Good, {}},
      {"four equal", "Qx9!aaaa", 52.4367108134211, S::Good, {kRepeat}},
      {"three equal", "Qx9!aaaQ", 52.4367108134211, S::Good, {}},
      {"mixed-case repeat", "Qx9!aAaA", 52.4367108134211, S::Good, {kRepeat}},
      // Two of the one-class, sequence and repeat issues at 36 bits or more: Fair.
      {"one class and repeat", "qwertzuiopaaaa", 65.80615605397529, S::Fair, {kOneClass, kRepeat}},
      {"sequence and repeat", "Qx9!abcdzzzz", 78.65506622013166, S::Fair, {kSequence, kRepeat}},
      {"all three", "mnopqqqqwxzkrt", 65.80615605397529, S::Fair, {kOneClass, kSequence, kRepeat}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the loop reports every row from the same lines.
    SCOPED_TRACE(c.name);
    const PasswordAssessment got = assess_password_strength(c.password);
    // Allows a difference of 4 units in the last place, since the logarithm and the product are
    // rounded.
    EXPECT_DOUBLE_EQ(got.entropy_bits, c.bits);
    // Compares names so that a failure prints "Fair" instead of a bare number. A wrong name would
    // go unnoticed here; the last test checks the names themselves.
    EXPECT_EQ(password_strength_name(got.strength), password_strength_name(c.level));
    // Compares whole lists, so a missing, additional or misplaced issue fails. The views are
    // copied into strings to match the result's element type.
    EXPECT_EQ(got.issues, std::vector<std::string>(c.issues.begin(), c.issues.end()));
  }
}

// Passes the figures straight to the rule, which allows pairs no password need produce, such as
// 27.999999999 and 28.0 bits at 8 bytes.
TEST(PasswordStrengthTest, LevelBoundariesAreExact) {
  struct Level {
    std::string_view name;
    bool common;
    std::size_t bytes;
    double bits;
    std::size_t issues;
    PasswordStrength want;
  };
  // Each limit belongs to the higher level: exactly 28 is Fair, 36 is Good and 60 is Strong. The
  // first two rows carry high entropy to show that the common flag and the byte length are decided
  // before it, and the rows with two issues show that these hold the level at Fair.
  const Level cases[] = {
      {"common beats everything", true, 40, 200.0, 1, S::Weak},
      {"7 bytes", false, 7, 100.0, 0, S::Weak},
      {"just below 28", false, 8, 27.999999999, 0, S::Weak},
      {"exactly 28", false, 8, 28.0, 0, S::Fair},
      {"just below 36", false, 8, 35.999999999, 0, S::Fair},
      {"exactly 36", false, 8, 36.0, 0, S::Good},
      {"exactly 36, two issues", false, 8, 36.0, 2, S::Fair},
      {"exactly 36, one issue", false, 8, 36.0, 1, S::Good},
      {"just below 60", false, 8, 59.999999999, 1, S::Good},
      {"exactly 60", false, 8, 60.0, 1, S::Strong},
      {"60 with two issues", false, 8, 60.0, 2, S::Fair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(password_strength_level(c.common, c.bytes, c.bits, c.issues), c.want);
  }
}

TEST(PasswordStrengthTest, EveryTableEntryMatchesInAnyCaseAndNamesAreExact) {
  for (const auto entry : COMMON_PASSWORDS) {
    std::string upper(entry);
    // The cast is needed because toupper is undefined for negative values other than EOF.
    // Byte-wise conversion is enough, as the table is ASCII; entries made of digits stay the same.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& form : {std::string(entry), upper}) {
      const auto got = assess_password_strength(form);
      EXPECT_EQ(got.strength, S::Weak) << form;
      // Weak alone would prove little: "solo" is Weak for its 4 bytes anyway. Only the presence of
      // this issue is checked, because the others differ by entry; "123456" is also short, of one
      // class and sequential.
      EXPECT_NE(std::find(got.issues.begin(), got.issues.end(), kCommon), got.issues.end()) << form;
    }
    // One blank at the end must defeat the match, which shows that whole texts are compared and
    // not prefixes. The level is not checked, since "solo " stays Weak by its length.
    const auto padded = assess_password_strength(std::string(entry) + " ");
    EXPECT_EQ(std::find(padded.issues.begin(), padded.issues.end(), kCommon), padded.issues.end()) << entry;
  }
  EXPECT_EQ(password_strength_name(S::Weak), "Weak");
  EXPECT_EQ(password_strength_name(S::Fair), "Fair");
  EXPECT_EQ(password_strength_name(S::Good), "Good");
  EXPECT_EQ(password_strength_name(S::Strong), "Strong");
}

}  // namespace
}  // namespace kitewharf::audit
