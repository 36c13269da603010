#include "core/crypto/random_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>

namespace kitewharf::crypto {
namespace {

// Hands out scripted words (each as its native-endian bytes); fails the test when exhausted.
class ScriptedWords final : public RandomSource {
 public:
  void push_u32(std::uint32_t v) { push(&v, sizeof v); }
  void push_u64(std::uint64_t v) { push(&v, sizeof v); }
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (bytes_.empty()) {
        ADD_FAILURE() << "random source exhausted";
        b = 0;
        continue;
      }
      b = bytes_.front();
      bytes_.pop_front();
    }
  }
  [[nodiscard]] bool exhausted() const { return bytes_.empty(); }

 private:
  void push(const void* p, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), bytes, bytes + n);
  }
  std::deque<std::uint8_t> bytes_;
};

// A fixed-seed generator (splitmix64) for the distribution checks: deterministic, so the
// statistics cannot flake.
class SplitMix final : public RandomSource {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    std::size_t i = 0;
    while (i < out.size()) {
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      const std::size_t n = std::min<std::size_t>(8, out.size() - i);
      std::memcpy(out.data() + i, &z, n);
      i += n;
    }
  }

 private:
  std::uint64_t state_;
};

TEST(RandomDigitsTest, RejectsExactlyTheLowRemaindersAbove2To32Minus7) {
  ScriptedWords random;
  // The six values whose product with 10 has low 32 bits above 4294967289 ...
  for (std::uint32_t rejected :
       {0x19999999u, 0x99999999u, 0x66666666u, 0xe6666666u, 0x33333333u, 0xb3333333u}) {
    random.push_u32(rejected);
  }
  random.push_u32(0x4ccccccc);  // low bits 4294967288: accepted, digit 2
  random.push_u32(0xffffffff);  // digit 9
  random.push_u32(0);           // digit 0
  random.push_u32(0xcccccccc);  // low bits 4294967288: digit 7
  EXPECT_EQ(random_digits(4, random), "2907");
  EXPECT_TRUE(random.exhausted());
}

TEST(RandomDigitsTest, EightDigitsOfOsRandomAndLeadingZeroAllowed) {
  bool saw_leading_zero = false;
  for (int i = 0; i < 400; ++i) {
    const std::string pin = random_digits(8, os_random());
    ASSERT_EQ(pin.size(), 8u);
    for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
    saw_leading_zero |= pin[0] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);  // fails with probability 0.9^400
  ScriptedWords zeros;
  for (int i = 0; i < 8; ++i) zeros.push_u32(0);
  EXPECT_EQ(random_digits(8, zeros), "00000000");
  EXPECT_EQ(random_digits(0, zeros), "");
}

TEST(RandomCharsTest, ZoneRuleRejectsExactlyAboveTheZone) {
  {
    // len 3: zone = (3 << 62) - 1 = 0xbfffffffffffffff.
    ScriptedWords random;
    random.push_u64(0x4000000000000000ull);  // low 64 bits = zone + 1: rejected
    random.push_u64(0x5555555555555555ull);  // low 64 bits = 2^64 - 1: rejected
    random.push_u64(0x9555555555555555ull);  // low 64 bits = zone: accepted, index 1
    random.push_u64(0);                      // index 0
    random.push_u64(0xaaaaaaaaaaaaaaabull);  // 3v = 2^65 + 1: index 2
    EXPECT_EQ(random_chars_from_alphabet(3, "abc", random), "bac");
    EXPECT_TRUE(random.exhausted());
  }
  {
    // len 4 (a power of two): zone = 2^63 - 1, so every v with bit 61 set is redrawn.
    ScriptedWords random;
    random.push_u64(1ull << 61);
    random.push_u64(0xdfffffffffffffffull);  // bit 61 clear: index 3
    EXPECT_EQ(random_chars_from_alphabet(1, "wxyz", random), "z");
    EXPECT_TRUE(random.exhausted());
  }
  {
    // Bytes are drawn as bytes, whatever they are.
    ScriptedWords random;
    random.push_u64(0);
    random.push_u64(0xffffffffffffffffull);  // len 2: zone = 2^63 - 1, so 2v = 2^65 - 2 is rejected
    random.push_u64(0x8000000000000000ull);  // 2v = 2^64: index 1
    EXPECT_EQ(random_chars_from_alphabet(2, std::string_view("\x00\xff", 2), random),
              std::string("\x00\xff", 2));
  }
}

TEST(RandomCharsTest, EmptyAlphabetStopsTheProcess) {
  ScriptedWords random;
  EXPECT_DEATH((void)random_chars_from_alphabet(1, "", random), "cannot sample empty range");
}

double chi_square(const std::vector<std::size_t>& counts, std::size_t total) {
  const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
  double chi = 0;
  for (auto c : counts)
    chi += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected) / expected;
  return chi;
}

TEST(RandomTextDistributionTest, DigitsAndAlphabetCharactersAreUniform) {
  SplitMix random(20240601);
  constexpr std::size_t kDigits = 200000;
  std::vector<std::size_t> digit_counts(10);
  for (char c : random_digits(kDigits, random)) ++digit_counts[static_cast<std::size_t>(c - '0')];
  // 9 degrees of freedom: the 1 - 1e-6 quantile is about 46.
  EXPECT_LT(chi_square(digit_counts, kDigits), 46.0);

  // 88 characters: not a power of two, so the zone rule rejects some draws.
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{};:,.<>/?";
  ASSERT_EQ(alphabet.size(), 88u);
  constexpr std::size_t kChars = 300000;
  std::vector<std::size_t> char_counts(alphabet.size());
  for (char c : random_chars_from_alphabet(kChars, alphabet, random)) ++char_counts[alphabet.find(c)];
  // 87 degrees of freedom: the 1 - 1e-6 quantile is about 165.
  EXPECT_LT(chi_square(char_counts, kChars), 165.0);
}

}  // namespace
}  // namespace kitewharf::crypto
