/*
 * Checks the generator's alphabets, class rule, passphrase joining, length limit, charset names
 * and entropy figures. Three kinds of random source drive it: ScriptedRandom fixes each draw so an
 * exact text can be expected, SeededRandom makes the large statistical runs repeatable, and
 * os_random() serves checks that must hold for any draw. The character classes are written out
 * again here, so an accidental edit to the generator's own literals shows up as a failure.
 */
#include "core/crypto/pwgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace kitewharf::crypto {
namespace {

// Needed because index << 64 does not fit in 64 bits; __extension__ keeps pedantic builds from
// warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

// Hands out the 64-bit values it was given, in order.
class ScriptedRandom final : public RandomSource {
 public:
  void push(std::uint64_t v) { values_.push_back(v); }
  // The value that the zone-rejection sampler maps to `index` below `bound`.
  void push_index(std::uint64_t index, std::uint64_t bound) {
    // Rounds index x 2^64 / bound up, giving the smallest v whose product v x bound has index as
    // its high half. For index 26 of 88, v x 88 is 26 x 2^64 plus less than 88, so the low half is
    // tiny and the value is not rejected. Rounding down would land on 25. The index must be below
    // bound, or the cast drops the top bit.
    push(static_cast<std::uint64_t>(((static_cast<u128>(index) << 64) + bound - 1) / bound));
  }
  void fill(std::span<std::uint8_t> out) override {
    // Each draw must ask for exactly one 64-bit value. This ties the scripted tests to the
    // sampler's way of reading the source, so a sampler that reads in larger batches would abort
    // here.
    if (out.size() != 8 || values_.empty()) {
      std::fputs("ScriptedRandom: unexpected draw\n", stderr);
      std::abort();  // a sampler would otherwise spin on the same value
    }
    std::memcpy(out.data(), &values_.front(), 8);
    values_.pop_front();
  }
  // Lets a test prove that no scripted value was left over; an extra draw already aborts in fill,
  // so together they pin the exact number of draws.
  [[nodiscard]] bool exhausted() const { return values_.empty(); }

 private:
  std::deque<std::uint64_t> values_;
};

// A fast, seeded source for the volume tests: the properties checked there belong to the
// alphabets and the samplers, not to the generator behind them, and a fixed seed keeps the
// statistical checks reproducible.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    // Uses one engine step per output byte and keeps the top 8 bits. The standard fixes the
    // mt19937_64 sequence, so a seed gives the same bytes with every standard library.
    for (auto& b : out) b = static_cast<std::uint8_t>(engine_() >> 56);
  }

 private:
  std::mt19937_64 engine_;
};

// Takes the mode first for readable calls, while the aggregate below needs the members in
// declaration order, length before charset.
PwgenSettings settings(PwgenCharset charset, std::uint64_t length, bool exclude = false,
                       std::string separator = "-") {
  return PwgenSettings{length, charset, exclude, std::move(separator)};
}

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigit = "0123456789";
constexpr std::string_view kSymbol = "!@#$%^&*()-_=+[]{}|;:,.<>?";
constexpr std::string_view kAmbiguous = "01IOl";

// Pins the estimate to exact doubles, then ties the per-symbol constants to the real alphabet
// sizes, so changing an alphabet without its constant fails.
TEST(PwgenTest, EntropyFiguresToTheDigit) {
  using C = PwgenCharset;
  struct Case {
    std::string_view name;
    PwgenSettings options;
    double want;
  };
  const Case cases[] = {
      {"20 full", settings(C::Full, 20), 129.18863237274596},
      {"24 full", settings(C::Full, 24), 155.02635884729514},
      {"6 words", settings(C::Passphrase, 6), 45.81974772326189},
      {"16 alnum unambiguous", settings(C::Alphanumeric, 16, true), 93.32624022663586},
      {"5 words, option ignored", settings(C::Passphrase, 5, true, ""), 38.18312310271824},
      {"1 full", settings(C::Full, 1), 6.459431618637297},
      {"1 full unambiguous", settings(C::Full, 1, true), 6.3750394313469245},
      {"1 alnum", settings(C::Alphanumeric, 1), 5.954196310386875},
      {"1 alnum unambiguous", settings(C::Alphanumeric, 1, true), 5.832890014164741},
      {"1 word", settings(C::Passphrase, 1), 7.636624620543649},
      {"0 full", settings(C::Full, 0), 0.0},
      {"0 words", settings(C::Passphrase, 0), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison on purpose: the estimate is one multiplication, so even a last-digit change
    // in a constant shows. The log2 checks below use EXPECT_DOUBLE_EQ instead, since a library's
    // log2 may differ in the last bits.
    EXPECT_EQ(estimate_password_entropy(c.options), c.want);
  }
  // The constants are log2 of the sizes of the alphabets actually drawn from.
  for (const auto charset : {C::Full, C::Alphanumeric}) {
    for (const bool exclude : {false, true}) {
      EXPECT_DOUBLE_EQ(estimate_password_entropy(settings(charset, 1, exclude)),
                       std::log2(static_cast<double>(pwgen_alphabet(charset, exclude).size())));
    }
  }
  EXPECT_DOUBLE_EQ(estimate_password_entropy(settings(C::Passphrase, 1)),
                   std::log2(double{PASSPHRASE_WORDS.size()}));
}

TEST(PwgenTest, AlphabetsAreTheClassesInOrderWithoutTheFiveLookAlikes) {
  auto without_ambiguous = [](std::string text) {
    // Erasing in place keeps the order of the remaining characters, so the comparisons below check
    // order as well as content. No symbol is among the five, hence 62 - 5 = 57 and 88 - 5 = 83.
    std::erase_if(text, [](char c) { return kAmbiguous.find(c) != std::string_view::npos; });
    return text;
  };
  const std::string alnum = std::string(kLower) + std::string(kUpper) + std::string(kDigit);
  const std::string full = alnum + std::string(kSymbol);
  EXPECT_EQ(pwgen_alphabet(PwgenCharset::Alphanumeric, false), alnum);
  EXPECT_EQ(pwgen_alphabet(PwgenCharset::Full, false), full);
  EXPECT_EQ(pwgen_alphabet(PwgenCharset::Alphanumeric, true), without_ambiguous(alnum));
  EXPECT_EQ(pwgen_alphabet(PwgenCharset::Full, true), without_ambiguous(full));
  EXPECT_EQ(pwgen_alphabet(PwgenCharset::Alphanumeric, true).size(), 57u);
  EXPECT_EQ(pwgen_alphabet(PwgenCharset::Full, true).size(), 83u);

  const std::set<std::string_view> distinct(PASSPHRASE_WORDS.begin(), PASSPHRASE_WORDS.end());
  EXPECT_EQ(distinct.size(), 199u);
  EXPECT_TRUE(std::is_sorted(PASSPHRASE_WORDS.begin(), PASSPHRASE_WORDS.end()));
  EXPECT_EQ(PASSPHRASE_WORDS.front(), "about");
  EXPECT_EQ(PASSPHRASE_WORDS.back(), "every");
  for (const auto w : PASSPHRASE_WORDS) {
    // Words made of lower-case letters alone contain no "-", which the later tests rely on when
    // they split at dashes or count them.
    EXPECT_TRUE(w.size() == 4 || w.size() == 5) << w;
    EXPECT_EQ(w.find_first_not_of(kLower), std::string_view::npos) << w;
  }
}

TEST(PwgenTest, LookAlikeExclusionHoldsOver100000Draws) {
  SeededRandom random(1);
  for (const auto charset : {PwgenCharset::Full, PwgenCharset::Alphanumeric}) {
    SCOPED_TRACE(static_cast<int>(charset));
    // Indexed by character code; the cast to unsigned char below avoids a negative index where
    // char is signed.
    std::array<bool, 256> seen{};
    for (int i = 0; i < 100'000; ++i) {
      // 16 characters x 100,000 passwords is 1.6 million per mode, or about 19,000 for each of the
      // 83 characters in full mode. A character that never shows up therefore points to the
      // alphabet or the sampler, not to chance.
      const auto password = pwgen_generate(settings(charset, 16, true), random);
      ASSERT_TRUE(password.has_value());
      ASSERT_EQ(password->size(), 16u);
      ASSERT_EQ(password->find_first_of(kAmbiguous), std::string::npos) << *password;
      for (const char c : *password) seen[static_cast<unsigned char>(c)] = true;
    }
    // Every other character of the alphabet shows up, digits 2 to 9 included.
    EXPECT_EQ(static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true)),
              pwgen_alphabet(charset, true).size());
    for (char d = '2'; d <= '9'; ++d) EXPECT_TRUE(seen[static_cast<unsigned char>(d)]) << d;
  }
}

bool has_any(std::string_view text, std::string_view set) {
  return text.find_first_of(set) != std::string_view::npos;
}

TEST(PwgenTest, ClassRuleFromFourCharacters) {
  for (int i = 0; i < 2'000; ++i) {
    const auto full = pwgen_generate(settings(PwgenCharset::Full, 4), os_random());
    ASSERT_TRUE(full.has_value());
    // Four characters and four classes: exactly one of each.
    std::map<int, int> per_class;
    for (const char c : *full) {
      // Each character goes to the first class that matches, and 3 is the remainder, meaning
      // symbols. Four distinct keys from four characters leave room for just one in each.
      per_class[has_any(std::string(1, c), kLower)   ? 0
                : has_any(std::string(1, c), kUpper) ? 1
                : has_any(std::string(1, c), kDigit) ? 2
                                                     : 3]++;
    }
    ASSERT_EQ(per_class.size(), 4u) << *full;

    const auto alnum = pwgen_generate(settings(PwgenCharset::Alphanumeric, 4, true), os_random());
    ASSERT_TRUE(alnum.has_value());
    // The look-alikes are excluded here, yet the full class sets still serve, because the reduced
    // alphabet only removes characters from them.
    ASSERT_TRUE(has_any(*alnum, kLower) && has_any(*alnum, kUpper) && has_any(*alnum, kDigit)) << *alnum;
    ASSERT_FALSE(has_any(*alnum, kSymbol)) << *alnum;
  }
  // Below four characters nothing is checked: three characters can never hold four classes.
  int lacking = 0;
  for (int i = 0; i < 200; ++i) {
    // Three characters could cover the three alphanumeric classes, so a missing class here shows
    // that the rule is skipped, not that it cannot be met. About 17 percent of draws hold all
    // three (6 x 26 x 26 x 10 of 62^3), so 200 complete ones in a row are practically impossible.
    const auto three = pwgen_generate(settings(PwgenCharset::Alphanumeric, 3), os_random());
    ASSERT_TRUE(three.has_value());
    ASSERT_EQ(three->size(), 3u);
    if (!(has_any(*three, kLower) && has_any(*three, kUpper) && has_any(*three, kDigit))) ++lacking;
  }
  EXPECT_GT(lacking, 0);
  // An empty text holds no class, so this call returns only because the length test comes before
  // the class check.
  EXPECT_EQ(*pwgen_generate(settings(PwgenCharset::Full, 0), os_random()), "");
}

TEST(PwgenTest, DrawMissingAClassIsDiscardedWhole) {
  ScriptedRandom random;
  for (int i = 0; i < 4; ++i) random.push_index(0, 88);  // "aaaa": no upper, digit or symbol
  // In the 88-character alphabet lower case starts at 0, upper case at 26, digits at 52 and
  // symbols at 62, which spells "aA0!".
  for (const auto index : {0, 26, 52, 62}) random.push_index(index, 88);
  EXPECT_EQ(*pwgen_generate(settings(PwgenCharset::Full, 4), random), "aA0!");
  // Eight values for four characters: the first draw was used up completely and nothing of it was
  // kept.
  EXPECT_TRUE(random.exhausted());
}

TEST(PwgenTest, PassphraseWordsJoinedBySeparator) {
  struct Case {
    std::string separator;
    std::string want;
  };
  const Case cases[] = {
      {"-", "about-every-afar"}, {"", "abouteveryafar"}, {" :: ", "about :: every :: afar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.separator);
    ScriptedRandom random;
    // Index 198 is the last word, so the upper end of the list is covered along with index 0.
    for (const auto index : {0, 198, 5}) random.push_index(index, 199);
    EXPECT_EQ(*pwgen_generate(settings(PwgenCharset::Passphrase, 3, false, c.separator), random), c.want);
    EXPECT_TRUE(random.exhausted());
  }

  // A value whose product falls in the rejected zone is drawn again.
  ScriptedRandom random;
  // (2^64 - 1) x 199 has high half 198 and low half 2^64 - 199, above the limit of 199 x 2^56 - 1.
  // Without the rejection the result would be "every" instead of "acre".
  random.push(std::numeric_limits<std::uint64_t>::max());
  random.push_index(3, 199);
  EXPECT_EQ(sample_passphrase_words(random, 1), std::vector<std::string_view>{"acre"});

  const auto five = pwgen_generate(settings(PwgenCharset::Passphrase, 5), os_random());
  ASSERT_TRUE(five.has_value());
  std::size_t words = 0;
  for (std::size_t start = 0;; ++words) {
    const std::size_t dash = five->find('-', start);
    // For the last word dash is npos, so the count is huge and substr cuts it at the end of the
    // text.
    const std::string_view word = std::string_view(*five).substr(start, dash - start);
    EXPECT_NE(std::find(PASSPHRASE_WORDS.begin(), PASSPHRASE_WORDS.end(), word), PASSPHRASE_WORDS.end())
        << word;
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // The loop breaks before counting the last word, so words holds the number of dashes.
  EXPECT_EQ(words + 1, 5u);
}

// Chi-square against the uniform distribution, accepted below dof + 6 standard deviations.
void expect_uniform(const std::map<std::string, int>& counts, std::size_t categories, double draws) {
  // A category that was never drawn has no map entry, so the size check catches it before the sum
  // could overlook it.
  ASSERT_EQ(counts.size(), categories);
  const double expected = draws / static_cast<double>(categories);
  double chi2 = 0;
  for (const auto& [_, n] : counts) chi2 += (n - expected) * (n - expected) / expected;
  const double dof = static_cast<double>(categories - 1);
  // A chi-square value has mean dof and variance 2 x dof. For 83 characters the limit is 82 + 6 x
  // sqrt(164), about 158.8; for 199 words it is about 317.4.
  EXPECT_LT(chi2, dof + 6 * std::sqrt(2 * dof));
}

// Longer passwords would not suit this test: discarding draws that miss a class favours the small
// digit class, so the characters would no longer be equally frequent.
TEST(PwgenTest, CharactersAndWordsAreEquallyLikely) {
  SeededRandom random(2);
  std::map<std::string, int> chars;
  for (int i = 0; i < 100'000; ++i) {
    // Three characters: below the class rule, so every position is a plain uniform draw.
    const auto three = pwgen_generate(settings(PwgenCharset::Full, 3, true), random);
    ASSERT_TRUE(three.has_value());
    for (const char c : *three) chars[std::string(1, c)]++;
  }
  expect_uniform(chars, 83, 300'000);

  std::map<std::string, int> words;
  // Calls the sampler directly because pwgen_generate refuses more than 1024 words. The draws
  // continue the same seeded stream, so changing the character loop above also changes these
  // counts.
  for (const auto w : sample_passphrase_words(random, 100'000)) words[std::string(w)]++;
  expect_uniform(words, 199, 100'000);
}

// Covers both sides of the limit in character and word mode. The largest 64-bit length shows that
// the refusal comes before any attempt to allocate and that the number is reported in full.
TEST(PwgenTest, LengthAboveTheBoundIsRefused) {
  struct Case {
    std::string_view name;
    PwgenSettings options;
    std::string_view want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"1024 characters", settings(PwgenCharset::Full, 1024), ""},
      {"1024 words", settings(PwgenCharset::Passphrase, 1024), ""},
      {"1025 characters", settings(PwgenCharset::Alphanumeric, 1025),
       "password length must be at most 1024, got 1025"},
      {"1025 words", settings(PwgenCharset::Passphrase, 1025),
       "password length must be at most 1024, got 1025"},
      {"u64 max", settings(PwgenCharset::Full, std::numeric_limits<std::uint64_t>::max()),
       "password length must be at most 1024, got 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pwgen_generate(c.options, os_random());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value());
      if (c.options.charset == PwgenCharset::Passphrase) {
        // 1024 words need 1023 separators, and the words themselves contain none.
        EXPECT_EQ(std::count(got->begin(), got->end(), '-'), 1023);
      } else {
        EXPECT_EQ(got->size(), 1024u);
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().reason, c.want_error);
    }
  }
  // The estimate is plain arithmetic and needs no bound.
  EXPECT_EQ(estimate_password_entropy(settings(PwgenCharset::Full, 1 << 20)), 1048576 * 6.459431618637297);
}

// Wrong case, an empty text and unknown names all give Full, so a misspelt mode yields the largest
// character set rather than an error.
TEST(PwgenTest, CharsetTextNamesTheMode) {
  const std::pair<std::string_view, PwgenCharset> cases[] = {
      {"alnum", PwgenCharset::Alphanumeric}, {"alphanumeric", PwgenCharset::Alphanumeric},
      {"words", PwgenCharset::Passphrase},   {"passphrase", PwgenCharset::Passphrase},
      {"full", PwgenCharset::Full},          {"ALNUM", PwgenCharset::Full},
      {"Words", PwgenCharset::Full},         {"", PwgenCharset::Full},
      {"symbols", PwgenCharset::Full},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pwgen_charset_from_text(text), want) << text;
}

}  // namespace
}  // namespace kitewharf::crypto
