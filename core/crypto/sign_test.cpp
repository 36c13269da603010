/*
 * Exercises signing, verification and key generation against published vectors, fresh keys and
 * hand-built edge cases. The helpers first turn hex text into bytes and replay fixed "random"
 * input. Later ones rebuild the verifier's arithmetic from raw libsodium calls, so that the tests
 * can forge signatures with a chosen R and S. Most verdicts are checked through both
 * `ed25519_verify` and `detail::ed25519_verify_by_points`, because the first may take a libsodium
 * shortcut that the second does not. The forged cases pin down which unusual points are accepted
 * and which are refused, and the device key tests cover the stricter rule for keys entering the
 * vault.
 */
#include "core/crypto/sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/testing/unhex.h"

namespace kitewharf::crypto {
namespace {

using testing::unhex;

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  const auto v = unhex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  // EXPECT_EQ above does not stop the function, so the copy is bounded by the shorter length. A
  // wrong-sized text is reported as a failure and never reads or writes out of range; missing
  // bytes stay zero.
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// Replays fixed bytes, to drive key generation with known values.
class FixedRandom final : public RandomSource {
 public:
  // `bytes` must not be empty, because `fill` takes the position modulo its size.
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    // `pos_` carries over between calls, so consecutive draws continue through the pattern and
    // wrap at its end. With 32 bytes, one 32-byte draw returns them exactly once and the next draw
    // returns the same 32 again.
    for (auto& b : out) b = bytes_[pos_++ % bytes_.size()];
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// Public keys and signatures must stay lower-case hex, since the test compares these texts
// directly with `hex_lower` output. Each signature is split into two adjacent literals that the
// compiler joins into 128 digits.
constexpr Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032VectorsSignAndVerify) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.public_key);
    const auto seed = unhex_array<32>(v.seed);
    const auto message = unhex(v.message);
    const auto expected = unhex(v.signature);
    SigningKey key = SigningKey::from_seed(seed);
    EXPECT_EQ(hex_lower(key.public_key()), v.public_key);
    // Ed25519 derives its nonce from the seed and the message, so signing is deterministic and the
    // result can be compared byte for byte with the vector.
    const auto signature = ed25519_sign(key, message);
    EXPECT_EQ(hex_lower(signature), v.signature);

    const auto public_key = unhex(v.public_key);
    EXPECT_TRUE(ed25519_verify(public_key, message, expected).has_value());
    EXPECT_TRUE(detail::ed25519_verify_by_points(unhex_array<32>(v.public_key), message,
                                                 unhex_array<64>(v.signature)));

    // Any flipped bit of the signature or the message is refused, by both paths.
    for (std::size_t i = 0; i < expected.size(); i += 7) {
      auto bad = expected;
      // The step of 7 visits bytes 0, 7, ... 63: five in R and five in S. At byte 63 the flip
      // keeps S in range: the first vector's 0x0b becomes 0x0f, still below the 0x10 that tops L.
      // The refusal therefore comes from the equation and not from the canonical-S check.
      bad[i] ^= 0x04;
      auto r = ed25519_verify(public_key, message, bad);
      ASSERT_FALSE(r.has_value()) << "byte " << i;
      EXPECT_EQ(r.error().kind(), VaultError::Kind::SignatureInvalid);
      // The point function takes a span of fixed extent 64, which a vector does not convert to,
      // hence the copy into an array.
      std::array<std::uint8_t, 64> bad_array;
      std::copy(bad.begin(), bad.end(), bad_array.begin());
      EXPECT_FALSE(detail::ed25519_verify_by_points(unhex_array<32>(v.public_key), message, bad_array))
          << "byte " << i;
    }
    auto other_message = message;
    // Even a trailing zero byte changes the hash input, so k differs and the old S no longer fits
    // R.
    other_message.push_back(0);
    EXPECT_FALSE(ed25519_verify(public_key, other_message, expected).has_value());
  }
}

TEST(Ed25519Test, PointPathAgreesWithLibsodiumOnFreshSignatures) {
  for (int i = 0; i < 20; ++i) {
    SigningKey key = generate_signing_key();
    // Lengths run 0, 13, 26, ... 247, which covers the empty message and inputs that span several
    // SHA-512 blocks.
    std::vector<std::uint8_t> message(static_cast<std::size_t>(i * 13), static_cast<std::uint8_t>(i));
    const auto signature = ed25519_sign(key, message);
    EXPECT_TRUE(ed25519_verify(key.public_key(), message, signature).has_value());
    EXPECT_TRUE(detail::ed25519_verify_by_points(key.public_key(), message, signature));
    // The wrong key fails twice over: A is hashed into k, and it is also the point that k
    // multiplies.
    SigningKey other = generate_signing_key();
    EXPECT_FALSE(ed25519_verify(other.public_key(), message, signature).has_value());
    EXPECT_FALSE(detail::ed25519_verify_by_points(other.public_key(), message, signature));
  }
}

// The libsodium shortcut may only take the verdict when it agrees with the equation: every
// one-bit change of R, S, the key or the message gets the same answer from both paths.
TEST(Ed25519Test, ShortcutVerdictEqualsTheEquationUnderBitFlips) {
  // With any other libsodium version the shortcut is not taken, and `ed25519_verify` itself calls
  // the point function. The comparison below then holds by construction; it tests the shortcut
  // only on 1.0.18.
  EXPECT_EQ(detail::libsodium_accepts_only_rule_signatures(),
            std::string_view(sodium_version_string()) == "1.0.18");
  SigningKey key = generate_signing_key();
  const std::vector<std::uint8_t> message = {'s', 'y', 'n', 'c'};
  const auto signature = ed25519_sign(key, message);
  // The 800 bits are laid out as 64 signature bytes, 32 key bytes and 4 message bytes. Since 3
  // shares no factor with 8, the stride reaches all eight bit positions over successive bytes. For
  // example bit 513 is byte 64 with mask 0x02, so it flips `pub[0]`, and bit 768 is byte 96 with
  // mask 0x01, so it flips `msg[0]`. Changing the message length means changing the 4 here.
  for (std::size_t bit = 0; bit < (64 + 32 + 4) * 8; bit += 3) {
    SCOPED_TRACE(bit);
    auto sig = signature;
    auto pub = key.public_key();
    auto msg = message;
    const std::size_t byte = bit / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if (byte < 64) {
      sig[byte] ^= mask;
    } else if (byte < 96) {
      pub[byte - 64] ^= mask;
    } else {
      msg[byte - 96] ^= mask;
    }
    // Only agreement is asserted, not refusal, so the test stays correct whatever the verdict on a
    // particular flip is.
    EXPECT_EQ(ed25519_verify(pub, msg, sig).has_value(), detail::ed25519_verify_by_points(pub, msg, sig));
  }
}

TEST(Ed25519Test, MalformedKeysAndSignaturesAreSignatureInvalid) {
  const auto& v = kRfc8032[1];
  const auto message = unhex(v.message);
  const auto signature = unhex(v.signature);
  const auto good_key = unhex(v.public_key);

  struct BadKey {
    const char* what;
    std::vector<std::uint8_t> key;
  };
  // The signature stays valid throughout, so the key is the only defect. The first three cases
  // fail in different parts of the decoding rule: the curve equation, the y < p test and the
  // negative-zero test. The last two are stopped by the size check, before any bytes are read as a
  // point.
  const BadKey cases[] = {
      {"y = 2 is not on the curve",
       unhex("0200000000000000000000000000000000000000000000000000000000000000")},
      {"y = p is not canonical", unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"identity with the sign bit set",
       unhex("0100000000000000000000000000000000000000000000000000000000000080")},
      {"31 bytes", std::vector<std::uint8_t>(good_key.begin(), good_key.end() - 1)},
      {"no bytes", {}},
  };
  for (const auto& c : cases) {
    auto r = ed25519_verify(c.key, message, signature);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), VaultError::Kind::SignatureInvalid) << c.what;
    EXPECT_FALSE(ed25519_public_key_decodes(c.key)) << c.what;
  }
  EXPECT_TRUE(ed25519_public_key_decodes(good_key));

  // S + L encodes the same residue but is not canonical: refused.
  auto high_s = signature;
  // This is the group order L in little-endian form, the same byte order as S, so the two can be
  // added from index 0 upwards.
  const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte-wise addition with carry. Here S starts 08 5a, so byte 0 gives 0x08 + 0xed = 0xf5 with
    // no carry, and byte 1 gives 0x5a + 0xd3 = 0x12d, stored as 0x2d with carry 1. The sum fits in
    // 32 bytes because S and L are both below 2^253.
    const unsigned sum = high_s[32 + i] + order[i] + carry;
    high_s[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // B has order L, so [S + L]B equals [S]B and the equation would still hold. Only the range check
  // on S can refuse this signature, which would otherwise have a second valid form.
  EXPECT_FALSE(ed25519_verify(good_key, message, high_s).has_value());
  const std::vector<std::uint8_t> short_signature(signature.begin(), signature.end() - 1);
  EXPECT_FALSE(ed25519_verify(good_key, message, short_signature).has_value());
}

using Point = std::array<std::uint8_t, 32>;

// Multiplies without clamping, so the point belongs to exactly the scalar that later goes into S.
// The scalar must not be zero: libsodium reports an identity result as an error, and the
// expectation would fail.
Point base_times(const std::array<std::uint8_t, 32>& scalar) {
  Point out{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()), 0);
  return out;
}

// Computes k exactly as the verifier does, hashing R, then A, then the message, and reducing mod
// L. The order must stay in step with `ed25519_verify_by_points`, or the forged signatures below
// would stop verifying.
std::array<std::uint8_t, 32> challenge(const Point& r, const Point& a,
                                       std::span<const std::uint8_t> message) {
  std::uint8_t digest[64];
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), 32);
  crypto_hash_sha512_update(&state, a.data(), 32);
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, digest);
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest);
  return k;
}

// The wire layout is R in bytes 0 to 31 followed by S in bytes 32 to 63.
std::vector<std::uint8_t> signature_of(const Point& r, const std::array<std::uint8_t, 32>& s) {
  std::vector<std::uint8_t> out(r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Signatures that satisfy the verification equation although the key or R has small order.
// libsodium's own verifier refuses all of them; the rule of this system accepts them.
TEST(Ed25519Test, SmallOrderKeysAndRValuesAreNotRefusedSeparately) {
  const std::vector<std::uint8_t> message = {'h', 'i'};

  // Identity key: [k]A is the identity, so R = [s]B and S = s verifies for any message.
  {
    const Point identity =
        unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
    std::array<std::uint8_t, 32> s{};
    crypto_core_ed25519_scalar_random(s.data());
    const auto sig = signature_of(base_times(s), s);
    // Once libsodium's verifier is shown to refuse this signature, the acceptance on the next line
    // can only come from the point equation.
    ASSERT_NE(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), identity.data()), 0);
    EXPECT_TRUE(ed25519_verify(identity, message, sig).has_value());
    auto wrong_s = s;
    // Flipping the lowest bit moves S by one while R still belongs to the old value, so [S]B no
    // longer equals R.
    wrong_s[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(identity, message, signature_of(base_times(s), wrong_s)).has_value());
  }

  // A key of order 8: choose R = [s]B + [j]A until j + k = 0 (mod 8); then S = s verifies.
  {
    const Point order8 = unhex_array<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    int found = 0;
    // R must be fixed before k is known, because k hashes R, so a matching pair is found by trial.
    // About one attempt in eight succeeds, which makes 400 attempts ample for three hits.
    for (int attempt = 0; attempt < 400 && found < 3; ++attempt) {
      std::array<std::uint8_t, 32> s{};
      crypto_core_ed25519_scalar_random(s.data());
      const int j = attempt % 8;
      Point r = base_times(s);
      // Repeated addition is used because libsodium's scalar multiplication refuses points of
      // small order.
      for (int i = 0; i < j; ++i) ASSERT_EQ(crypto_core_ed25519_add(r.data(), r.data(), order8.data()), 0);
      const auto k = challenge(r, order8, message);
      // The key has order 8, so only k mod 8 matters, and that is the low three bits of the first
      // little-endian byte. With j = 3 the attempt counts when k mod 8 is 5: subtracting [5]A is
      // the same as adding [3]A, which gives back R.
      if ((j + (k[0] & 7)) % 8 != 0) continue;
      ++found;
      const auto sig = signature_of(r, s);
      ASSERT_NE(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), order8.data()), 0);
      EXPECT_TRUE(ed25519_verify(order8, message, sig).has_value()) << "j = " << j;
      const std::vector<std::uint8_t> other = {'h', 'o'};
      // Another message gives another k; it verifies only by a 1-in-8 chance, so check the
      // points path agrees with the equation instead of asserting a refusal.
      const auto k2 = challenge(r, order8, other);
      EXPECT_EQ(ed25519_verify(order8, other, sig).has_value(), (j + (k2[0] & 7)) % 8 == 0);
    }
    EXPECT_EQ(found, 3);
  }

  // A key of mixed order A' = A + T (T of order 8): R = [r]B + [j]T and S = r + k * a verify
  // exactly when j + k = 0 (mod 8).
  {
    SigningKey key = generate_signing_key();
    // Repeats Ed25519's key expansion to obtain the secret scalar a with A = [a]B, which
    // `SigningKey` does not expose. The three masks clear the low three bits, clear bit 255 and
    // set bit 254. Only the first 32 bytes are used as the scalar.
    std::uint8_t expanded[64];
    crypto_hash_sha512(expanded, key.seed().data(), 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    const Point torsion = unhex_array<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    Point mixed{};
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key.public_key().data(), torsion.data()), 0);
    int found = 0;
    for (int attempt = 0; attempt < 400 && found < 3; ++attempt) {
      std::array<std::uint8_t, 32> r_scalar{};
      crypto_core_ed25519_scalar_random(r_scalar.data());
      const int j = attempt % 8;
      Point r = base_times(r_scalar);
      for (int i = 0; i < j; ++i) ASSERT_EQ(crypto_core_ed25519_add(r.data(), r.data(), torsion.data()), 0);
      const auto k = challenge(r, mixed, message);
      if ((j + (k[0] & 7)) % 8 != 0) continue;
      ++found;
      std::array<std::uint8_t, 32> ka{}, s{};
      crypto_core_ed25519_scalar_mul(ka.data(), k.data(), expanded);
      crypto_core_ed25519_scalar_add(s.data(), r_scalar.data(), ka.data());
      const auto sig = signature_of(r, s);
      // Reaches the general path in `multiply`. [8]A' drops the torsion part T and the few
      // remaining additions of A' bring back [k mod 8]T, so losing either part would make this
      // fail.
      EXPECT_TRUE(ed25519_verify(mixed, message, sig).has_value()) << "j = " << j;
      auto wrong = s;
      wrong[1] ^= 1;
      EXPECT_FALSE(ed25519_verify(mixed, message, signature_of(r, wrong)).has_value());
    }
    // `sodium_memzero` is used because the compiler may drop a plain memset on a buffer that is
    // not read again.
    sodium_memzero(expanded, sizeof expanded);
    EXPECT_EQ(found, 3);
  }

  // R is the identity under an ordinary key: S = k * a (mod L) makes [S]B - [k]A the identity.
  {
    SigningKey key = generate_signing_key();
    std::uint8_t expanded[64];
    crypto_hash_sha512(expanded, key.seed().data(), 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    const Point identity =
        unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
    // R is fixed in advance here, so k can be computed first and S solved from it directly, with
    // no search.
    const auto k = challenge(identity, key.public_key(), message);
    std::array<std::uint8_t, 32> s{};
    crypto_core_ed25519_scalar_mul(s.data(), k.data(), expanded);
    sodium_memzero(expanded, sizeof expanded);
    const auto sig = signature_of(identity, s);
    ASSERT_NE(
        crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.public_key().data()), 0);
    EXPECT_TRUE(ed25519_verify(key.public_key(), message, sig).has_value());
    // A new message gives a new k, and [S]B - [k]A is then no longer the identity.
    EXPECT_FALSE(ed25519_verify(key.public_key(), std::vector<std::uint8_t>{'n', 'o'}, sig).has_value());
  }
}

// Points of order 2, 4 and 8 (the torsion a cofactored check multiplies away).
const char* const kTorsionPoints[] = {
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
};

// R = [r]B + T with T of small order and S = r + k * a for an ordinary key: [S]B - [k]A is
// [r]B, which differs from R by T. A verifier that multiplies by the cofactor (as later
// libsodium versions do) accepts these; the rule of this system refuses every one.
TEST(Ed25519Test, RDifferingBySmallOrderPointIsRefused) {
  const std::vector<std::uint8_t> message = {'p', 'a', 'y'};
  SigningKey key = generate_signing_key();
  std::uint8_t expanded[64];
  crypto_hash_sha512(expanded, key.seed().data(), 32);
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  for (const char* torsion_hex : kTorsionPoints) {
    SCOPED_TRACE(torsion_hex);
    const Point torsion = unhex_array<32>(torsion_hex);
    std::array<std::uint8_t, 32> r_scalar{};
    crypto_core_ed25519_scalar_random(r_scalar.data());
    const Point honest_r = base_times(r_scalar);
    Point r{};
    ASSERT_EQ(crypto_core_ed25519_add(r.data(), honest_r.data(), torsion.data()), 0);
    // The challenge must hash the shifted R, since that is what the signature carries and what the
    // verifier will hash.
    const auto k = challenge(r, key.public_key(), message);
    std::array<std::uint8_t, 32> ka{}, s{};
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), expanded);
    crypto_core_ed25519_scalar_add(s.data(), r_scalar.data(), ka.data());
    const auto sig = signature_of(r, s);

    // The cofactored equation holds: [S]B - [k]A - R is the small-order point -T.
    Point k_a{}, recomputed{}, difference{}, eight = {};
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key.public_key().data()), 0);
    ASSERT_EQ(crypto_core_ed25519_sub(recomputed.data(), base_times(s).data(), k_a.data()), 0);
    // Shows that the equation yields the unshifted point, so its encoding cannot match the R bytes
    // in the signature.
    EXPECT_EQ(recomputed, honest_r);
    ASSERT_EQ(crypto_core_ed25519_sub(difference.data(), recomputed.data(), r.data()), 0);
    eight = difference;
    // Three doublings multiply by 8, the cofactor, which takes a point of order 2, 4 or 8 to the
    // identity.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(crypto_core_ed25519_add(eight.data(), eight.data(), eight.data()), 0);
    EXPECT_EQ(eight, unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"));

    EXPECT_FALSE(ed25519_verify(key.public_key(), message, sig).has_value());
    EXPECT_FALSE(detail::ed25519_verify_by_points(key.public_key(), message,
                                                  std::span<const std::uint8_t, 64>(sig.data(), 64)));
  }
  sodium_memzero(expanded, sizeof expanded);
}

TEST(DevicePublicKeyTest, ImpersonableKeysAreUnusable) {
  const SigningKey key = generate_signing_key();
  const Point ordinary = key.public_key();
  Point mixed{};
  // Index 3 picks a point of order 8. Reordering the table would change which torsion the mixed
  // key carries.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), ordinary.data(), unhex_array<32>(kTorsionPoints[3]).data()),
            0);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> key;
    bool usable;
  };
  std::vector<Case> cases = {
      {"generated key", {ordinary.begin(), ordinary.end()}, true},
      {"identity", unhex("0100000000000000000000000000000000000000000000000000000000000000"), false},
      {"mixed order", {mixed.begin(), mixed.end()}, false},
      {"y = p + 1, a non-canonical identity",
       unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"negative zero x", unhex("0100000000000000000000000000000000000000000000000000000000000080"), false},
      {"31 bytes", {ordinary.begin(), ordinary.end() - 1}, false},
      {"no point", unhex("0200000000000000000000000000000000000000000000000000000000000000"), false},
  };
  // All of these decode as points and `ed25519_verify` does not refuse them for their order, so
  // this check is what keeps them out of the device table.
  for (const char* torsion : kTorsionPoints)
    cases.push_back({std::string("small order ") + torsion, unhex(torsion), false});
  const auto exchange = generate_exchange_keypair().public_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519_device_key_is_usable(c.key), c.usable);
    // The exchange key is a good one, so a failure here can only be about the signing key.
    const auto checked = check_device_public_keys("dev-1", exchange, c.key);
    EXPECT_EQ(checked.has_value(), c.usable);
    if (!c.usable) {
      EXPECT_EQ(format_vault_error(checked.error()),
                "invalid header: device dev-1 has an unusable signing key");
    }
  }
  EXPECT_TRUE(x25519_device_key_is_usable(exchange));
  EXPECT_FALSE(x25519_device_key_is_usable(std::vector<std::uint8_t>(32, 0)));
  // The bytes are non-zero, so only the length makes this key unusable.
  EXPECT_FALSE(x25519_device_key_is_usable(std::vector<std::uint8_t>(31, 7)));
  // The signing key is checked first, so it must be usable here for the exchange key's message to
  // be reached.
  const auto zero_exchange = check_device_public_keys("dev-2", std::vector<std::uint8_t>(32, 0), ordinary);
  ASSERT_FALSE(zero_exchange.has_value());
  EXPECT_EQ(format_vault_error(zero_exchange.error()),
            "invalid header: device dev-2 has an unusable exchange key");
}

TEST(KeyGenerationTest, KeysComeFromTheDrawnBytes) {
  // RFC 8032 test 1 seed and RFC 7748 section 6.1 (Alice) X25519 secret.
  FixedRandom seed_source(unhex(kRfc8032[0].seed));
  SigningKey key = generate_signing_key(seed_source);
  EXPECT_EQ(hex_lower(key.seed()), kRfc8032[0].seed);
  EXPECT_EQ(hex_lower(key.public_key()), kRfc8032[0].public_key);
  // Exactly one entry is expected at the seed's address: moving the key out of the generator must
  // neither lose the registration nor duplicate it.
  EXPECT_EQ(SecretRegistry::instance().count(key.seed().data()), 1u);

  FixedRandom exchange_source(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ExchangeKeypair pair = generate_exchange_keypair(exchange_source);
  // The secret is kept as drawn. Its first byte is still 0x77, where clamping would have made it
  // 0x70; the public key below matches because the multiplication clamps its own copy.
  EXPECT_EQ(hex_lower(pair.secret.span()),
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(hex_lower(pair.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  const auto a = random_bytes_32();
  const auto b = random_bytes_32();
  // These draws use the default system generator, for which two equal 32-byte results are
  // practically impossible.
  EXPECT_NE(a, b);
  SecretBytes secret = random_secret_32();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_TRUE(secret.registration().registered());
}

}  // namespace
}  // namespace kitewharf::crypto
