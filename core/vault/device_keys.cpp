/*
 * Keeps a device's signing seed and its exchange secret in separate files, sealed under the vault
 * key, and reads them back. The writers share write_key_box, and the readers share read_file and
 * open_key_box, so the two kinds of file differ by name and label; a file must be opened with the
 * label it was sealed with. A missing exchange key file is a normal, empty result, while a missing
 * device key file is an error.
 */
#include "core/vault/device_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/common/atomic_file.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"

namespace kitewharf::vault {
namespace {

// Reads a whole file; the error is the operating system's code of the failing call.
tl::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal delivered nothing, so it is simply repeated.
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before the close, which may overwrite it.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return tl::unexpected(error);
    }
    // A short read is not the end; zero is. A 5000-byte file arrives as 4096 bytes, then 904, then
    // 0.
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// Opens a key file's box and checks that it holds exactly 32 bytes.
Result<crypto::SecretBytes> open_key_box(std::span<const std::uint8_t, 32> vault_key,
                                         std::span<const std::uint8_t> sealed, std::string_view label) {
  auto opened = crypto::open_sealed(vault_key, sealed, crypto::label_bytes(label));
  // A wrong vault key and a changed file are reported as the same error.
  if (!opened) return fail(VaultError::wrong_password_or_tampered());
  // read_device_key_file builds a fixed 32-byte span over this buffer, which is valid because of
  // this check.
  if (opened->size() != 32) return fail(VaultError::invalid_key_length(32, opened->size()));
  return std::move(*opened);
}

// The vault key and the secret have the same type, so swapping them would still compile; keep
// their order in the callers.
Status write_key_box(const std::filesystem::path& path, std::span<const std::uint8_t, 32> vault_key,
                     std::span<const std::uint8_t, 32> secret, std::string_view label, RandomSource& random,
                     const AtomicWriteOptions& options) {
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> sealed,
                crypto::seal_xchacha(vault_key, secret, crypto::label_bytes(label), random));
  return write_file_atomically(path, sealed, options);
}

}  // namespace

Result<crypto::SigningKey> read_device_key_file(const std::filesystem::path& folder,
                                                std::span<const std::uint8_t, 32> vault_key) {
  auto sealed = read_file(folder / kDeviceKeyFileName);
  // Any read failure gets this text, not just a missing file; the system's message after the colon
  // tells them apart.
  if (!sealed) return fail(VaultError::invalid_header("device key not found: " + sealed.error().message()));
  KW_TRY_ASSIGN(const crypto::SecretBytes seed,
                open_key_box(vault_key, *sealed, crypto::kDeviceKeyFileLabel));
  return crypto::SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

Result<std::optional<crypto::SecretBytes>> read_exchange_key_file(
    const std::filesystem::path& folder, std::span<const std::uint8_t, 32> vault_key) {
  auto sealed = read_file(folder / kExchangeKeyFileName);
  if (!sealed) {
    // Just this one code means "no key". Others, such as a refused permission, stay errors, so
    // that an existing but unreadable key is not taken for an absent one.
    if (sealed.error() == std::errc::no_such_file_or_directory) return std::optional<crypto::SecretBytes>();
    return fail(VaultError::invalid_header("device exchange key not found: " + sealed.error().message()));
  }
  KW_TRY_ASSIGN(crypto::SecretBytes secret, open_key_box(vault_key, *sealed, crypto::kExchangeKeyFileLabel));
  return std::optional<crypto::SecretBytes>(std::move(secret));
}

Status write_device_key_file(const std::filesystem::path& folder, std::span<const std::uint8_t, 32> vault_key,
                             const crypto::SigningKey& signing_key, RandomSource& random,
                             const AtomicWriteOptions& options) {
  // The seed is read in place from the key's own wiped holder; no copy is made.
  return write_key_box(folder / kDeviceKeyFileName, vault_key, signing_key.seed(),
                       crypto::kDeviceKeyFileLabel, random, options);
}

Status write_exchange_key_file(const std::filesystem::path& folder,
                               std::span<const std::uint8_t, 32> vault_key,
                               std::span<const std::uint8_t, 32> secret, RandomSource& random,
                               const AtomicWriteOptions& options) {
  // The secret is sealed as given; nothing here checks that it belongs to the public key stored in
  // the device row.
  return write_key_box(folder / kExchangeKeyFileName, vault_key, secret, crypto::kExchangeKeyFileLabel,
                       random, options);
}

}  // namespace kitewharf::vault
