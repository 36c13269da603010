#pragma once
// Master-key derivation: Argon2id (version 19) through libargon2, which unlike libsodium runs
// more than one lane; the lanes run on threads of libargon2's own for the length of the call.
//
// `KdfParams` are the costs a header or backup was made with; they are always read back from
// the record, never assumed. New vaults and backups use `KdfParams::defaults()`
// (262144 KiB, 4 passes, 2 lanes: 256 MiB of memory and on the order of a second).
// Tests use cheap costs from core/vault/testing/cheap_kdf.h instead.
//
// Secrets: the password is only read; the derived key is returned in a SecretBytes
// (registered, zero-filled on drop). Error texts never carry the password or the key.
// Thread-safety: pure; safe from any thread.

#include <cstdint>
#include <span>

#include "core/common/vault_error.h"
#include "core/crypto/secret.h"

namespace kitewharf::crypto {

struct KdfParams {
  std::uint32_t m_cost = 262144;  // memory in KiB
  std::uint32_t t_cost = 4;       // passes
  std::uint32_t p_cost = 2;       // lanes

  // The costs of new vaults and backups.
  [[nodiscard]] static constexpr KdfParams defaults() { return KdfParams{}; }

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kSaltSize = 32;

// Upper bounds on costs read from outside (a vault header, a backup file, a pairing bundle):
// they admit the costs this program writes (KdfParams::defaults()) with room to spare, and
// keep a crafted record from making an unlock allocate gigabytes or run for hours.
inline constexpr std::uint32_t kMaxKdfMemoryKib = 524288;  // 512 MiB, twice the default
inline constexpr std::uint32_t kMaxKdfPasses = 16;
inline constexpr std::uint32_t kMaxKdfLanes = 8;

// Checks the costs in this order, the first failure giving EncryptionFailed
// "argon2 params: ..." with:
//   m_cost < 8 or m_cost < 8 * p_cost  -> "memory cost is too small"
//   t_cost == 0                        -> "time cost is too small"
//   p_cost == 0                        -> "not enough threads"
//   p_cost > 16777215                  -> "too many threads"
//   m_cost > kMaxKdfMemoryKib          -> "memory cost is too large"
//   t_cost > kMaxKdfPasses             -> "time cost is too large"
//   p_cost > kMaxKdfLanes              -> "too many threads"
// `derive_master_key` runs it before it allocates anything.
[[nodiscard]] Status check_kdf_params(const KdfParams& params);

// Argon2id v19, 32-byte output, no secret and no associated data, over the password bytes as
// given (no normalisation) and the salt. Errors: the parameter checks above; a hashing
// failure gives EncryptionFailed "argon2 hash: " with libargon2's error text (the output
// buffer is zero-filled first).
[[nodiscard]] Result<crypto::SecretBytes> derive_master_key(std::span<const std::uint8_t> password,
                                                            std::span<const std::uint8_t, kSaltSize> salt,
                                                            const KdfParams& params);

// How many Argon2id hashes `derive_master_key` has run in this process (calls refused by the
// cost checks are not counted). Lets tests and benchmarks count the derivations one operation
// costs. Thread-safe.
[[nodiscard]] std::uint64_t master_key_derivation_count();

}  // namespace kitewharf::crypto
