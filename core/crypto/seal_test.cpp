/*
 * Checks sealing and opening against each other and against a published vector. The round-trip
 * tests seal with the default random source, so they compare sizes, contents and registry state
 * rather than fixed bytes. The tamper test changes one input at a time and expects the same error
 * kind throughout. Fixed output bytes appear only in the vector test, which supplies its own
 * nonce.
 */
#include "core/crypto/seal.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/testing/unhex.h"

namespace kitewharf::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
using testing::unhex;

// Consecutive byte values from `start`: test_key(1) is 01..20 in hex and test_key(0x80) is 80..9f.
// Different starts give different keys.
std::array<std::uint8_t, 32> test_key(std::uint8_t start) {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

// SecretBytes has no copy or conversion to other containers, so comparisons go through this
// ordinary, unregistered copy.
std::vector<std::uint8_t> to_vector(const SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

TEST(SealTest, RoundTripAndLayout) {
  const auto key = test_key(1);
  const auto plain = bytes("correct horse battery staple");
  const auto ad = bytes("kitewharf test label");
  auto sealed = seal_xchacha(key, plain, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), plain.size() + 40);

  auto opened = open_sealed(key, *sealed, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_vector(*opened), plain);
  // The plaintext lives in a registered buffer of its own.
  EXPECT_EQ(SecretRegistry::instance().count(opened->data()), 1u);

  // Same plaintext twice: different nonces, different boxes.
  auto again = seal_xchacha(key, plain, ad);
  ASSERT_TRUE(again.has_value());
  // The first 24 bytes are the stored nonce, so this comparison shows that the nonces themselves
  // differ, not just the boxes.
  EXPECT_FALSE(std::equal(sealed->begin(), sealed->begin() + 24, again->begin()));
  EXPECT_NE(*sealed, *again);
}

TEST(SealTest, EveryAlterationGivesWrongPasswordOrTampered) {
  const auto key = test_key(1);
  const auto plain = bytes("secret value");
  const auto ad = bytes("label");
  const auto sealed = seal_xchacha(key, plain, ad).value();

  // The ASSERT leaves only this lambda, so later cases still run, and it keeps error() from being
  // called on a result that holds a value. `what` names the failing case.
  auto expect_refused = [](const Result<SecretBytes>& r, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind(), VaultError::Kind::WrongPasswordOrTampered) << what;
  };
  // The 12-byte plaintext gives a 52-byte box, so the loop covers the nonce (0 to 23), the
  // ciphertext (24 to 35) and the tag (36 to 51).
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto flipped = sealed;
    flipped[i] ^= 0x01;
    expect_refused(open_sealed(key, flipped, ad), "flipped byte " + std::to_string(i));
  }
  auto other_ad = ad;
  // Flipping bit 0x20 turns "label" into "Label": same length, one bit different.
  other_ad[0] ^= 0x20;
  expect_refused(open_sealed(key, sealed, other_ad), "different associated data");
  expect_refused(open_sealed(key, sealed, {}), "missing associated data");
  expect_refused(open_sealed(test_key(2), sealed, ad), "wrong key");
  // 39 bytes is one below the minimum, so the length check refuses it before any decryption.
  const std::vector<std::uint8_t> short_box(sealed.begin(), sealed.begin() + 39);
  expect_refused(open_sealed(key, short_box, ad), "39 bytes");
  expect_refused(open_sealed(key, std::vector<std::uint8_t>{}, ad), "no bytes");
  // At 51 bytes this passes the length check. The last 16 bytes are then read as the tag, one
  // position off, and authentication refuses the box.
  const std::vector<std::uint8_t> truncated(sealed.begin(), sealed.end() - 1);
  expect_refused(open_sealed(key, truncated, ad), "truncated");
}

TEST(SealTest, EmptyPlaintextSealsToFortyBytesAndOpensUnregistered) {
  const auto key = test_key(7);
  // The registry is shared by the whole process, so the test compares its size with this starting
  // value instead of expecting zero.
  const auto before = SecretRegistry::instance().snapshot().size();
  auto sealed = seal_xchacha(key, {}, bytes("ad"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 40u);
  auto opened = open_sealed(key, *sealed, bytes("ad"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // SecretBytes::zeroed(0) returns a default holder without allocating, so there is no address to
  // register.
  EXPECT_FALSE(opened->registration().registered());
  EXPECT_EQ(SecretRegistry::instance().snapshot().size(), before);
}

// The AEAD example of the XChaCha20-Poly1305 draft (draft-irtf-cfrg-xchacha, A.3.1), run
// through the same libsodium primitive with its fixed nonce, and opened through open_sealed.
TEST(SealTest, PublishedXChaChaVector) {
  const auto plain = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be "
      "it.");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto key = test_key(0x80);
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // 114 bytes of ciphertext, as long as the plaintext, followed by the 16-byte tag on the last
  // line.
  const auto expected = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");

  std::vector<std::uint8_t> out(plain.size() + 16);
  unsigned long long written = 0;
  ASSERT_EQ(
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(), plain.size(), ad.data(),
                                                 ad.size(), nullptr, nonce.data(), key.data()),
      0);
  EXPECT_EQ(hex_lower(out), hex_lower(expected));

  // Putting the nonce in front produces the layout open_sealed splits: 24 + 114 + 16 = 154 bytes.
  // This ties the box format to the published bytes without relying on seal_xchacha.
  std::vector<std::uint8_t> box = nonce;
  box.insert(box.end(), expected.begin(), expected.end());
  auto opened = open_sealed(key, box, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_vector(*opened), plain);
}

}  // namespace
}  // namespace kitewharf::crypto
