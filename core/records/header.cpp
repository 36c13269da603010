/*
 * Builds, opens and rewrites the header that holds the sealed copies of a vault's key. Each wrap
 * goes the same way: header fields become associated data, a master or recovery key seals the
 * vault key with that data, and opening must rebuild the same bytes from the header it is given.
 * Fields covered by the associated data must therefore be final before sealing. Password paths go
 * through `MasterKeyOfPassword`, which keeps the last derived key with the salt and costs it came
 * from. Rewraps end in an atomic file write, and reading bounds the file before the record decoder
 * sees it.
 */
#include "core/records/header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/crypto/seal.h"

namespace kitewharf::records {
namespace {

// Writes the low `width` bytes of `value`, least significant first: 0x01020304 with width 4
// becomes 04 03 02 01. Higher bytes are dropped, and `width` must not exceed 8, because a shift by
// 64 bits or more is undefined.
void put_le(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Gives a view, not a copy: `key` must hold at least 32 bytes, which is not checked here, and must
// outlive the span.
std::span<const std::uint8_t, 32> key32(const crypto::SecretBytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// The whole header file, refused unless it is a regular file of at most kMaxHeaderFileBytes
// (a header replaced by a link to a device or a fifo would otherwise be read without end, or
// block the open). O_NONBLOCK only keeps the open itself from waiting on a fifo.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(VaultError::io_from_errno());
  // The error is built as the argument, so `io_from_errno()` reads errno before `close` gets a
  // chance to overwrite it. Every failure after the open has to leave through here, or the
  // descriptor leaks.
  const auto close_with = [fd](VaultError error) {
    ::close(fd);
    return fail(std::move(error));
  };
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the type and size belong to the file
  // that is then read, even if the path is replaced in between.
  if (::fstat(fd, &info) != 0) return close_with(VaultError::io_from_errno());
  if (!S_ISREG(info.st_mode))
    return close_with(VaultError::invalid_header("header read: not a regular file"));
  const std::string too_large =
      "header read: file larger than " + std::to_string(kMaxHeaderFileBytes) + " bytes";
  // A size equal to the bound passes; 65537 bytes is the first one refused. This early check saves
  // reading a file already known to be too large.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxHeaderFileBytes) {
    return close_with(VaultError::invalid_header(too_large));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return close_with(VaultError::io_from_errno());
    }
    if (n == 0) break;
    // The file may grow after the size check: the bound holds for what is read.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxHeaderFileBytes) {
      return close_with(VaultError::invalid_header(too_large));
    }
    // A read may return fewer bytes than the buffer holds, so only the first `n` are appended; the
    // rest is left over from an earlier round or uninitialised.
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// Opens a sealed vault key and checks that it is 32 bytes long.
Result<crypto::SecretBytes> open_key(std::span<const std::uint8_t, 32> key,
                                     std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t> associated_data) {
  KW_TRY_ASSIGN(crypto::SecretBytes opened, crypto::open_sealed(key, sealed, associated_data));
  // A box can open correctly and still hold something of another length. Refusing it here lets
  // callers treat the result as a 32-byte key: a box holding 31 bytes gives the error {32, 31}.
  if (opened.size() != kVaultKeySize)
    return fail(VaultError::invalid_key_length(kVaultKeySize, opened.size()));
  return opened;
}

}  // namespace

// The parts start at offsets 0, 16, 20 and 36 and fill the array exactly: 16 + 4 + 16 + 8 = 44.
// Integers are written byte by byte, so the result does not depend on the machine's byte order.
// Changing the layout would make existing wraps impossible to open.
std::array<std::uint8_t, kVaultKeyAdSize> vault_key_associated_data(const Uuid& vault_id,
                                                                    std::uint32_t version,
                                                                    const Uuid& device_id,
                                                                    std::uint64_t rekey_epoch) {
  std::array<std::uint8_t, kVaultKeyAdSize> ad{};
  std::memcpy(ad.data(), vault_id.bytes.data(), 16);
  put_le(ad.data() + 16, version, 4);
  std::memcpy(ad.data() + 20, device_id.bytes.data(), 16);
  put_le(ad.data() + 36, rekey_epoch, 8);
  return ad;
}

std::array<std::uint8_t, kVaultKeyAdSize> vault_key_associated_data(const VaultHeader& header) {
  return vault_key_associated_data(header.vault_id, header.version, header.device_id, header.rekey_epoch);
}

// Leaves out the version and device id, so a change to either stops the password wrap from opening
// but not the recovery wrap.
std::array<std::uint8_t, kRecoveryAdSize> recovery_associated_data(const Uuid& vault_id,
                                                                   std::uint64_t rekey_epoch) {
  std::array<std::uint8_t, kRecoveryAdSize> ad{};
  std::memcpy(ad.data(), vault_id.bytes.data(), 16);
  put_le(ad.data() + 16, rekey_epoch, 8);
  return ad;
}

std::array<std::uint8_t, kRecoveryAdSize> recovery_associated_data(const VaultHeader& header) {
  return recovery_associated_data(header.vault_id, header.rekey_epoch);
}

Result<CreatedVaultHeader> create_vault_header(std::span<const std::uint8_t> password,
                                               const crypto::KdfParams& params, RandomSource& random) {
  CreatedVaultHeader created;
  VaultHeader& header = created.header;
  // The order of these draws is visible to a caller passing a repeatable `RandomSource`: vault id,
  // device id, salt, vault key, recovery key. The same source is then handed to both seals,
  // password wrap first.
  header.vault_id = Uuid::random_v4(random);
  header.device_id = Uuid::random_v4(random);
  random.fill(header.salt);
  created.vault_key = crypto::SecretBytes::zeroed(kVaultKeySize);
  random.fill(created.vault_key.mutable_span());
  created.recovery_key = crypto::SecretBytes::zeroed(kRecoveryKeySize);
  random.fill(created.recovery_key.mutable_span());
  header.kdf_params = params;
  // Version and epoch enter the associated data, so they are set before the first seal; set later,
  // the finished header would not match its own boxes.
  header.version = kVaultHeaderVersion;
  header.rekey_epoch = 0;

  // On every failure below `created` is dropped, which zero-fills both keys; the master key
  // is zero-filled by its own drop.
  KW_TRY_ASSIGN(const crypto::SecretBytes master_key,
                crypto::derive_master_key(password, header.salt, params));
  const auto ad = vault_key_associated_data(header);
  KW_TRY_ASSIGN(header.encrypted_vault_key,
                crypto::seal_xchacha(key32(master_key), created.vault_key.span(), ad, random));
  const auto recovery_ad = recovery_associated_data(header);
  KW_TRY_ASSIGN(
      header.recovery_wrapped_vk,
      crypto::seal_xchacha(key32(created.recovery_key), created.vault_key.span(), recovery_ad, random));
  return created;
}

// Derives only when no key is held or when the salt or costs differ from those of the held key.
// Two calls with equal inputs therefore cost one derivation.
Result<std::span<const std::uint8_t, crypto::kMasterKeySize>> MasterKeyOfPassword::for_salt(
    const std::array<std::uint8_t, crypto::kSaltSize>& salt, const crypto::KdfParams& params) {
  if (!key_ || salt_ != salt || params_ != params) {
    // The old key goes before the new derivation starts, and `salt_` and `params_` change only
    // after it succeeds. A failure thus leaves no key at all, and the next call derives again
    // instead of returning a key for other inputs.
    key_.reset();
    KW_TRY_ASSIGN(crypto::SecretBytes derived, crypto::derive_master_key(password_, salt, params));
    key_ = std::move(derived);
    salt_ = salt;
    params_ = params;
  }
  return key32(*key_);
}

Result<std::span<const std::uint8_t, crypto::kMasterKeySize>> MasterKeyOfPassword::for_header(
    const VaultHeader& header) {
  return for_salt(header.salt, header.kdf_params);
}

Result<crypto::SecretBytes> unwrap_vault_key(const VaultHeader& header, MasterKeyOfPassword& password) {
  // `master_key` is a view into the key held by `password`, so it is used at once, before another
  // call could replace that key.
  KW_TRY_ASSIGN(const auto master_key, password.for_header(header));
  return open_key(master_key, header.encrypted_vault_key, vault_key_associated_data(header));
}

Result<crypto::SecretBytes> unwrap_vault_key(const VaultHeader& header,
                                             std::span<const std::uint8_t> password) {
  // This holder lasts for one call, so each use of this overload pays for a full derivation. The
  // returned vault key is a `SecretBytes` of its own and does not depend on the holder.
  MasterKeyOfPassword master_key(password);
  return unwrap_vault_key(header, master_key);
}

// The recovery key is already 32 random bytes and opens the box directly; no salt, costs or
// derivation take part.
Result<crypto::SecretBytes> unwrap_vault_key_with_recovery_key(
    const VaultHeader& header, std::span<const std::uint8_t, kRecoveryKeySize> recovery_key) {
  const auto ad = recovery_associated_data(header);
  return open_key(recovery_key, header.recovery_wrapped_vk, ad);
}

Status rewrap_vault_key(VaultHeader& header, const std::filesystem::path& header_path,
                        const crypto::ProtectedKey& vault_key, std::span<const std::uint8_t> new_password,
                        RandomSource& random) {
  MasterKeyOfPassword new_key(new_password);
  return rewrap_vault_key(header, header_path, vault_key, new_key, random);
}

Status rewrap_vault_key(VaultHeader& header, const std::filesystem::path& header_path,
                        const crypto::ProtectedKey& vault_key, MasterKeyOfPassword& new_password,
                        RandomSource& random) {
  // Checked before the salt is drawn and before the costly derivation, so a short password leaves
  // the header and the random source as they were.
  if (new_password.password_size() < kMinPasswordBytes)
    return fail(VaultError::password_too_short(kMinPasswordBytes));
  std::array<std::uint8_t, crypto::kSaltSize> salt{};
  random.fill(salt);
  KW_TRY_ASSIGN(const auto master_key, new_password.for_salt(salt, header.kdf_params));

  crypto::SecretArray<kVaultKeySize> clear_key;  // zero-filled on every exit
  crypto::unmask_vault_key(vault_key, clear_key.span());
  // The salt is not part of the associated data, so this can be computed while the header still
  // holds the old one.
  const auto ad = vault_key_associated_data(header);
  KW_TRY_ASSIGN(std::vector<std::uint8_t> sealed,
                crypto::seal_xchacha(master_key, clear_key.span(), ad, random));
  // Salt and box change together, so the in-memory header never pairs a new salt with the
  // old box (which no password would open).
  header.salt = salt;
  header.encrypted_vault_key = std::move(sealed);
  return write_vault_header(header, header_path);
}

Result<crypto::SecretBytes> rewrap_recovery_key(VaultHeader& header, const std::filesystem::path& header_path,
                                                const crypto::ProtectedKey& vault_key, RandomSource& random) {
  if (header.rekey_in_progress) return fail(VaultError::rekey_in_progress(header.rekey_phase));
  crypto::SecretBytes recovery_key = crypto::SecretBytes::zeroed(kRecoveryKeySize);
  random.fill(recovery_key.mutable_span());
  crypto::SecretArray<kVaultKeySize> clear_key;  // zero-filled on every exit
  crypto::unmask_vault_key(vault_key, clear_key.span());
  // The new wrap is built in a copy and moved into `header` after the write. `rewrap_vault_key`
  // works the other way round and changes the header first, so the two leave different states
  // behind when a write fails.
  VaultHeader next = header;
  KW_TRY_ASSIGN(next.recovery_wrapped_vk, crypto::seal_xchacha(key32(recovery_key), clear_key.span(),
                                                               recovery_associated_data(header), random));
  KW_TRY(write_vault_header(next, header_path));
  header = std::move(next);
  return recovery_key;
}

Status change_vault_password(VaultHeader& header, const std::filesystem::path& header_path,
                             const crypto::ProtectedKey& vault_key,
                             std::span<const std::uint8_t> old_password,
                             std::span<const std::uint8_t> new_password, RandomSource& random) {
  // The result matters only as proof of the old password; the rewrap seals the key taken from
  // `vault_key`, not the one opened here. An accepted change costs two derivations, one for each
  // password.
  KW_TRY(unwrap_vault_key(header, old_password));  // the opened key is wiped by its drop
  return rewrap_vault_key(header, header_path, vault_key, new_password, random);
}

// Writer and reader share one record description, as the header functions below do, so a field
// added to the description reaches both directions together.
void write_kdf_params_cbor(records::CborWriter& writer, const crypto::KdfParams& params) {
  records::write_cbor_record(writer, kKdfParamsRecord, params);
}

records::CborResult<crypto::KdfParams> read_kdf_params_fields(records::CborReader& reader) {
  return records::read_cbor_record(reader, kKdfParamsRecord);
}

void encode_vault_header(const VaultHeader& header, records::CborWriter& writer) {
  records::write_cbor_record(writer, kVaultHeaderRecord, header);
}

std::vector<std::uint8_t> encode_vault_header(const VaultHeader& header) {
  return records::encode_cbor_record(kVaultHeaderRecord, header);
}

records::CborResult<VaultHeader> read_vault_header_fields(records::CborReader& reader) {
  return records::read_cbor_record(reader, kVaultHeaderRecord);
}

records::CborResult<VaultHeader> decode_vault_header(std::span<const std::uint8_t> bytes) {
  return records::decode_cbor_record(bytes, kVaultHeaderRecord);
}

Status write_vault_header(const VaultHeader& header, const std::filesystem::path& path,
                          const AtomicWriteOptions& options) {
  const std::vector<std::uint8_t> bytes = encode_vault_header(header);
  return write_file_atomically(path, bytes, options);
}

Result<VaultHeader> read_vault_header(const std::filesystem::path& path) {
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, read_whole_file(path));
  // The decoder knows nothing of files, so its error gets the "header read" context here before it
  // becomes a `VaultError`.
  auto header = decode_vault_header(bytes);
  if (!header) return fail(records::cbor_invalid_header_error("header read", header.error()));
  return std::move(*header);
}

}  // namespace kitewharf::records
