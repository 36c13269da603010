#pragma once
// The device's secret key files in the vault folder. Each holds one sealed box under the
// vault key:
//   device.key           - the 32-byte Ed25519 seed of the device's signing key
//                          (associated data: the device-key file label); required
//   device.exchange.key  - the 32-byte X25519 exchange secret
//                          (associated data: the exchange-key file label); optional
// The labels differ, so one file's box never opens as the other.
//
// Writing replaces the whole file crash-safely (core/common/atomic_file.h: temporary file,
// fsync, rename, mode 0600), so an interrupted write never leaves a truncated or half-written
// key file: the folder keeps either the old box or the new one.
//
// Errors:
//   read_device_key_file    - any read failure: InvalidHeader "device key not found: {io text}";
//                             a box that does not open: WrongPasswordOrTampered; a plaintext
//                             that is not 32 bytes: InvalidKeyLength {32, length}
//   read_exchange_key_file  - a file (or a folder on its path) that does not exist: absent,
//                             no error; another read failure: InvalidHeader
//                             "device exchange key not found: {io text}"; then as above
//   write_*                 - sealing: EncryptionFailed; the file write: Io
// Secrets: the vault key and the secrets are only read; opened secrets are returned in
// registered, self-wiping holders; the local seed copies are wiped on every path.
// Thread-safety: thread-compatible (callers serialise writers of one folder).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/atomic_file.h"
#include "core/common/random.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/crypto/sign.h"

namespace kitewharf::vault {

inline constexpr std::string_view kDeviceKeyFileName = "device.key";
inline constexpr std::string_view kExchangeKeyFileName = "device.exchange.key";

// The signing key sealed in the folder's device.key.
[[nodiscard]] Result<crypto::SigningKey> read_device_key_file(const std::filesystem::path& folder,
                                                              std::span<const std::uint8_t, 32> vault_key);

// The 32-byte X25519 secret sealed in the folder's device.exchange.key, or nullopt when the
// file does not exist.
[[nodiscard]] Result<std::optional<crypto::SecretBytes>> read_exchange_key_file(
    const std::filesystem::path& folder, std::span<const std::uint8_t, 32> vault_key);

// Seals the signing key's seed into the folder's device.key (nonce from `random`).
// `options` is for tests that interrupt the write; production passes none.
[[nodiscard]] Status write_device_key_file(const std::filesystem::path& folder,
                                           std::span<const std::uint8_t, 32> vault_key,
                                           const crypto::SigningKey& signing_key,
                                           RandomSource& random = os_random(),
                                           const AtomicWriteOptions& options = {});

// Seals a 32-byte X25519 secret into the folder's device.exchange.key.
[[nodiscard]] Status write_exchange_key_file(const std::filesystem::path& folder,
                                             std::span<const std::uint8_t, 32> vault_key,
                                             std::span<const std::uint8_t, 32> secret,
                                             RandomSource& random = os_random(),
                                             const AtomicWriteOptions& options = {});

}  // namespace kitewharf::vault
