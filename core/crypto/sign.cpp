// Verification design: the verdict is always the cofactorless equation of RFC 8032,
// encode([S]B - [k]A) == R with canonical S and a decodable A, computed here with libsodium's
// exported point operations. libsodium's own verifier is not the verdict: it depends on the
// version (1.0.18 also refuses small-order keys and R values, which the rule accepts; other
// versions may accept an R that differs from [S]B - [k]A by a small-order point, which the rule
// refuses), and every device must accept exactly the same signatures.
// It is a shortcut on 1.0.18 only: there it checks S < L, a canonical key, then encodes
// [S]B - [k]A with one double-scalar multiplication and compares it with R's bytes, so every
// signature it accepts satisfies the rule, at a third of the point-by-point cost. Whatever it
// refuses goes to the point-by-point equation, which alone can accept what 1.0.18 refuses.
//   [k]A = [q]([8]A) + [r]A  with k = 8q + r,
// because [8]A lies in the prime-order subgroup (where crypto_scalarmult_ed25519_noclamp
// works) and [r]A needs at most a few additions. Keys of mixed order are handled the same way.

#include "core/crypto/sign.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/crypto/sodium_init.h"

namespace kitewharf::crypto {
namespace {

using Point = std::array<std::uint8_t, 32>;

constexpr Point kIdentity = {1};

// The group order L, little-endian.
constexpr std::uint8_t kOrderL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Little-endian comparison a < b of 32-byte numbers (public values only).
bool less_than(const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool scalar_is_canonical(const std::uint8_t* s) { return less_than(s, kOrderL); }

bool is_zero(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// RFC 8032 point decoding: y < p, x recoverable, and not "negative zero" x.
bool point_decodes(const std::uint8_t* encoded) {
  // y >= p = 2^255 - 19 exactly when the 255-bit y is 7fff...ff(ed..ff).
  bool top_all_ones = (encoded[31] & 0x7f) == 0x7f;
  for (int i = 1; i < 31 && top_all_ones; ++i) top_all_ones = encoded[i] == 0xff;
  if (top_all_ones && encoded[0] >= 0xed) return false;
  // x = 0 happens for y = 1 and y = p - 1 only; with the sign bit set they do not decode.
  if ((encoded[31] & 0x80) != 0) {
    Point y{};
    std::memcpy(y.data(), encoded, 32);
    y[31] &= 0x7f;
    Point minus_one;
    minus_one.fill(0xff);
    minus_one[0] = 0xec;
    minus_one[31] = 0x7f;
    if (y == kIdentity || y == minus_one) return false;
  }
  // crypto_core_ed25519_add decodes both operands (curve equation, square root) and refuses
  // what does not decode; it applies no subgroup or small-order test.
  Point sum;
  return crypto_core_ed25519_add(sum.data(), encoded, encoded) == 0;
}

bool add(Point& out, const Point& a, const Point& b) {
  return crypto_core_ed25519_add(out.data(), a.data(), b.data()) == 0;
}

bool times_eight(Point& out, const Point& p) {
  Point t = p;
  for (int i = 0; i < 3; ++i) {
    if (!add(t, t, t)) return false;
  }
  out = t;
  return true;
}

// [k]A for any decodable A, k < 2^253.
bool multiply(Point& out, const std::uint8_t* k, const Point& a) {
  std::uint8_t q[32];
  for (int i = 0; i < 32; ++i) {
    q[i] = static_cast<std::uint8_t>((k[i] >> 3) | (i < 31 ? (k[i + 1] << 5) : 0));
  }
  const unsigned r = k[0] & 7u;

  Point high = kIdentity;
  Point eight_a;
  if (!times_eight(eight_a, a)) return false;
  if (eight_a != kIdentity && !is_zero(q, 32)) {
    if (crypto_scalarmult_ed25519_noclamp(high.data(), q, eight_a.data()) != 0) return false;
  }
  Point low = kIdentity;
  for (unsigned i = 0; i < r; ++i) {
    if (!add(low, low, a)) return false;
  }
  return add(out, high, low);
}

[[noreturn]] void signature_failure() {
  std::fputs("signature operation failed\n", stderr);
  std::abort();
}

}  // namespace

namespace detail {

bool ed25519_verify_by_points(std::span<const std::uint8_t, 32> public_key,
                              std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  const std::uint8_t* s = signature.data() + 32;
  if (!scalar_is_canonical(s)) return false;
  Point a;
  std::memcpy(a.data(), public_key.data(), 32);

  // k = SHA-512(R || A || M) mod L
  std::uint8_t digest[64];
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, signature.data(), 32);
  crypto_hash_sha512_update(&state, public_key.data(), 32);
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, digest);
  std::uint8_t k[32];
  crypto_core_ed25519_scalar_reduce(k, digest);

  Point sb = kIdentity;
  if (!is_zero(s, 32) && crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
  Point ka;
  // The usual case, a canonical key of the prime-order subgroup: libsodium multiplies it
  // directly. It refuses every other point (and a zero or identity result); those take the
  // general way, after the decoding rule.
  if (crypto_scalarmult_ed25519_noclamp(ka.data(), k, a.data()) != 0) {
    if (!point_decodes(a.data()) || !multiply(ka, k, a)) return false;
  }
  Point recomputed;
  if (crypto_core_ed25519_sub(recomputed.data(), sb.data(), ka.data()) != 0) return false;
  return std::memcmp(recomputed.data(), signature.data(), 32) == 0;
}

}  // namespace detail

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  key.seed_ = SecretBytes::from(seed);
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  if (crypto_sign_seed_keypair(key.public_key_.data(), expanded.data(), key.seed_.data()) != 0) {
    signature_failure();
  }
  return key;
}

Ed25519Signature ed25519_sign(const SigningKey& key, std::span<const std::uint8_t> message) {
  ensure_sodium();
  if (key.seed().data() == nullptr) signature_failure();
  // libsodium signs with seed || public key.
  SecretArray<crypto_sign_SECRETKEYBYTES> secret;
  std::memcpy(secret.data(), key.seed().data(), 32);
  std::memcpy(secret.data() + 32, key.public_key().data(), 32);
  Ed25519Signature signature{};
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data()) != 0) {
    signature_failure();
  }
  return signature;
}

bool ed25519_public_key_decodes(std::span<const std::uint8_t> public_key) {
  ensure_sodium();
  return public_key.size() == 32 && point_decodes(public_key.data());
}

bool ed25519_device_key_is_usable(std::span<const std::uint8_t> public_key) {
  ensure_sodium();
  // crypto_core_ed25519_is_valid_point: canonical encoding, not of small order, and on the
  // prime-order subgroup (which also excludes mixed-order points).
  return public_key.size() == 32 && point_decodes(public_key.data()) &&
         crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool x25519_device_key_is_usable(std::span<const std::uint8_t> public_key) {
  return public_key.size() == 32 && !is_zero(public_key.data(), 32);
}

Status check_device_public_keys(std::string_view device_id_text, std::span<const std::uint8_t> exchange_key,
                                std::span<const std::uint8_t> signing_key) {
  if (!ed25519_device_key_is_usable(signing_key)) {
    return fail(
        VaultError::invalid_header("device " + std::string(device_id_text) + " has an unusable signing key"));
  }
  if (!x25519_device_key_is_usable(exchange_key)) {
    return fail(VaultError::invalid_header("device " + std::string(device_id_text) +
                                           " has an unusable exchange key"));
  }
  return {};
}

namespace detail {

bool libsodium_accepts_only_rule_signatures() {
  static const bool known = std::strcmp(sodium_version_string(), "1.0.18") == 0;
  return known;
}

}  // namespace detail

Status ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  ensure_sodium();
  if (public_key.size() != 32 || signature.size() != 64) return fail(VaultError::signature_invalid());
  if (detail::libsodium_accepts_only_rule_signatures() &&
      crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0) {
    return {};
  }
  if (!detail::ed25519_verify_by_points(std::span<const std::uint8_t, 32>(public_key.data(), 32), message,
                                        std::span<const std::uint8_t, 64>(signature.data(), 64))) {
    return fail(VaultError::signature_invalid());
  }
  return {};
}

SigningKey generate_signing_key(RandomSource& random) {
  SecretArray<32> seed;
  random.fill(seed.span());
  return SigningKey::from_seed(seed.span());
}

X25519PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  X25519PublicKey public_key{};
  if (crypto_scalarmult_curve25519_base(public_key.data(), secret.data()) != 0) {
    // Only an all-zero result fails, which a clamped scalar cannot produce.
    std::fputs("key exchange operation failed\n", stderr);
    std::abort();
  }
  return public_key;
}

ExchangeKeypair generate_exchange_keypair(RandomSource& random) {
  ExchangeKeypair pair;
  pair.secret = SecretBytes::zeroed(32);
  random.fill(pair.secret.mutable_span());
  pair.public_key = x25519_public_key(std::span<const std::uint8_t, 32>(pair.secret.data(), 32));
  return pair;
}

std::array<std::uint8_t, 32> random_bytes_32(RandomSource& random) {
  std::array<std::uint8_t, 32> out{};
  random.fill(out);
  return out;
}

SecretBytes random_secret_32(RandomSource& random) {
  SecretBytes out = SecretBytes::zeroed(32);
  random.fill(out.mutable_span());
  return out;
}

}  // namespace kitewharf::crypto
