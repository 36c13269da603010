#pragma once
// The sealed box: authenticated encryption of one value under a 32-byte key.
//
// Layout: nonce (24 random bytes, fresh for every seal) || ciphertext (plaintext length) ||
// Poly1305 tag (16 bytes), by XChaCha20-Poly1305 (IETF). A sealed box is at least 40 bytes;
// an empty plaintext seals to exactly 40. The associated data is authenticated but not
// stored: the caller passes the same bytes to seal and to open.
//
// Errors: `seal_xchacha` gives EncryptionFailed ("xchacha20: ..."); `open_sealed` gives
// WrongPasswordOrTampered for a box shorter than 40 bytes, a wrong key, wrong associated data
// or any altered byte (these are indistinguishable by design).
// Secrets: the key is copied only into a local buffer that is zero-filled before return; the
// opened plaintext is a SecretBytes (registered while non-empty, zero-filled on drop).
// Thread-safety: pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/random.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"

namespace kitewharf::crypto {

inline constexpr std::size_t kSealNonceSize = 24;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;  // 40

// Seals `plaintext` under `key`, authenticating `associated_data`. The nonce is drawn from
// `random` (the operating system's generator unless a test passes another source).
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_xchacha(std::span<const std::uint8_t, 32> key,
                                                             std::span<const std::uint8_t> plaintext,
                                                             std::span<const std::uint8_t> associated_data,
                                                             RandomSource& random = os_random());

// Opens a sealed box made by `seal_xchacha` with the same key and associated data.
[[nodiscard]] Result<SecretBytes> open_sealed(std::span<const std::uint8_t, 32> key,
                                              std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> associated_data);

}  // namespace kitewharf::crypto
