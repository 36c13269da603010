#pragma once
// Ed25519 signatures (pure Ed25519 of RFC 8032) and X25519 / random key generation.
//
// Verification rule (`ed25519_verify`): the public key must decode as a compressed Edwards
// point (canonical y < p, x recoverable); the signature's scalar S must be canonical (< L);
// then R' = [S]B - [k]A with k = SHA-512(R || A || M) mod L is recomputed and its encoding
// must equal the signature's R bytes (the cofactorless equation of RFC 8032 section 5.1.7).
// Small-order public keys and small-order R are not refused separately. Any failure,
// including wrong sizes, gives SignatureInvalid. The verdict is this equation alone, the same
// whichever libsodium version is linked (see sign.cpp).
//
// Secrets: the Ed25519 seed and the X25519 secret live in SecretBytes (registered, zero-filled
// on drop); expanded signing keys exist only in local buffers zero-filled before return.
// A failure of the OS generator or of the signing library stops the process with a line on
// stderr ("signature operation failed" for signing).
// Thread-safety: pure functions; safe from any thread. Key holders are thread-compatible.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/random.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"

namespace kitewharf::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using X25519PublicKey = std::array<std::uint8_t, 32>;

// An Ed25519 signing key: the 32-byte secret seed and the public key derived from it.
// Move-only; a moved-from key holds nothing and must not be used.
class SigningKey {
 public:
  // Derives the public key from a 32-byte seed (copied into a registered SecretBytes).
  [[nodiscard]] static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  [[nodiscard]] std::span<const std::uint8_t, 32> seed() const {
    return std::span<const std::uint8_t, 32>(seed_.data(), 32);
  }
  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_key_; }

 private:
  SigningKey() = default;
  SecretBytes seed_;
  Ed25519PublicKey public_key_{};
};

// An X25519 key pair: the secret as drawn (clamping happens when it is used) and
// X25519(secret, 9).
struct ExchangeKeypair {
  SecretBytes secret;  // 32 bytes
  X25519PublicKey public_key{};
};

// Signs `message`; cannot fail.
[[nodiscard]] Ed25519Signature ed25519_sign(const SigningKey& key, std::span<const std::uint8_t> message);

// Verifies by the rule above. `public_key` must be 32 bytes and `signature` 64 bytes.
[[nodiscard]] Status ed25519_verify(std::span<const std::uint8_t> public_key,
                                    std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature);

// True when `public_key` is 32 bytes that decode as a compressed Edwards point.
[[nodiscard]] bool ed25519_public_key_decodes(std::span<const std::uint8_t> public_key);

// Checks of a device's public keys where they enter the vault (pairing authorization, a
// DeviceAuth operation, the device rows of a snapshot or a backup). Verification accepts
// small-order keys by the rule above, so a device whose signing key has small order could be
// impersonated by anyone: such keys are kept out of the device table instead.
//   - signing key: 32 bytes in canonical encoding of a point of the prime-order subgroup other
//     than the identity (no small-order, mixed-order or non-canonical key);
//   - exchange key: 32 bytes, not all zero.
[[nodiscard]] bool ed25519_device_key_is_usable(std::span<const std::uint8_t> public_key);
[[nodiscard]] bool x25519_device_key_is_usable(std::span<const std::uint8_t> public_key);
// Both checks for the device named `device_id_text`: InvalidHeader
// "device {id} has an unusable signing key" or "device {id} has an unusable exchange key"
// (signing key first).
[[nodiscard]] Status check_device_public_keys(std::string_view device_id_text,
                                              std::span<const std::uint8_t> exchange_key,
                                              std::span<const std::uint8_t> signing_key);

[[nodiscard]] SigningKey generate_signing_key(RandomSource& random = os_random());
[[nodiscard]] ExchangeKeypair generate_exchange_keypair(RandomSource& random = os_random());
// X25519(secret, 9) of a 32-byte secret.
[[nodiscard]] X25519PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret);

// 32 bytes from the generator (not secret: salts, challenges).
[[nodiscard]] std::array<std::uint8_t, 32> random_bytes_32(RandomSource& random = os_random());
// 32 secret bytes (e.g. a data key) in a registered buffer zero-filled when dropped.
[[nodiscard]] SecretBytes random_secret_32(RandomSource& random = os_random());

namespace detail {
// The point-arithmetic form of the verification equation, the verdict of `ed25519_verify`;
// exposed so tests can check it against libsodium on ordinary signatures.
[[nodiscard]] bool ed25519_verify_by_points(std::span<const std::uint8_t, 32> public_key,
                                            std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t, 64> signature);
// Whether the linked libsodium is the version whose verifier accepts only signatures that
// satisfy the rule above (so `ed25519_verify` may take its answer when it accepts).
[[nodiscard]] bool libsodium_accepts_only_rule_signatures();
}  // namespace detail

}  // namespace kitewharf::crypto
