/*
 * Seals and opens one value with libsodium's XChaCha20-Poly1305. Sealing draws a nonce, stores it
 * in front of the output and lets libsodium write ciphertext and tag behind it. Opening splits the
 * box at the same offsets and returns plaintext only once the tag has verified. Both work from a
 * local copy of the key that is wiped when the function returns.
 */
#include "core/crypto/seal.h"

#include <sodium.h>

#include <array>

#include "core/crypto/sodium_init.h"

namespace kitewharf::crypto {
namespace {

// The offsets and buffer sizes below are built from these constants, so a mismatch with libsodium
// has to stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSealNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

}  // namespace

Result<std::vector<std::uint8_t>> seal_xchacha(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> associated_data,
                                               RandomSource& random) {
  ensure_sodium();
  SecretArray<32> local_key(key);
  std::array<std::uint8_t, kSealNonceSize> nonce;
  random.fill(nonce);

  std::vector<std::uint8_t> out(plaintext.size() + kSealOverhead);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + kSealNonceSize, &written, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), local_key.data());
  // On failure the partly written output is cleared before it is freed, and the caller gets only
  // the error.
  if (rc != 0 || written != plaintext.size() + kSealTagSize) {
    secure_zero(out.data(), out.size());
    return fail(VaultError::encryption_failed("xchacha20: encryption error"));
  }
  return out;
}

Result<SecretBytes> open_sealed(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sealed,
                                std::span<const std::uint8_t> associated_data) {
  // This check must precede the subtractions below: with 39 bytes, body_size would be 15 and
  // plain_size would wrap around to a huge allocation.
  if (sealed.size() < kSealOverhead) return fail(VaultError::wrong_password_or_tampered());
  ensure_sodium();
  SecretArray<32> local_key(key);
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* body = sealed.data() + kSealNonceSize;
  const std::size_t body_size = sealed.size() - kSealNonceSize;
  const std::size_t plain_size = body_size - kSealTagSize;

  // The plaintext is written straight into its final, registered buffer, so it never exists
  // anywhere unregistered. An empty plaintext gets no buffer and no registration.
  SecretBytes plain = SecretBytes::zeroed(plain_size);
  std::uint8_t scratch = 0;  // libsodium wants a writable pointer even for zero bytes
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain_size == 0 ? &scratch : plain.mutable_span().data(), &written, nullptr, body, body_size,
      associated_data.data(), associated_data.size(), nonce, local_key.data());
  // A failed tag gives the same error as a short box. Returning here destroys `plain`, which
  // zero-fills and unregisters its buffer.
  if (rc != 0 || written != plain_size) return fail(VaultError::wrong_password_or_tampered());
  return plain;
}

}  // namespace kitewharf::crypto
