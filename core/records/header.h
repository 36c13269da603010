#pragma once
// The key hierarchy and the vault header file `vault.header`.
//
// Three keys protect a vault:
//   vault key     32 random bytes; encrypts the database and every sealed value in it;
//                 changes only by a re-key
//   master key    32 bytes from the master password by Argon2id (kdf.h); only wraps the
//                 vault key; never stored, and held only for the length of one operation
//                 (`MasterKeyOfPassword`)
//   recovery key  32 random bytes shown once at creation (as recovery words); wraps a second
//                 copy of the vault key
// The `VaultHeader` holds both wrapped copies, the Argon2id salt and costs, the vault's and
// the device's ids and the state of an unfinished re-key.
//
// Wrapped keys are sealed boxes (core/crypto/seal.h) whose associated data binds them to the
// header they belong to:
//   vault-key data (44 bytes)     vault_id (16) | version (u32 LE) | device_id (16) |
//                                 rekey_epoch (u64 LE)
//   recovery-key data (24 bytes)  vault_id (16) | rekey_epoch (u64 LE)
// Moving a wrapped key into another header, or changing any of those fields, makes the
// unwrap fail with WrongPasswordOrTampered, the same error as a wrong password.
//
// CBOR form (`encode_vault_header`): a map of exactly 13 entries, text keys in declaration
// order; ids as 16-byte byte strings; `salt` as an array of 32 unsigned integers (not a byte
// string); `kdf_params` as a map of "m_cost", "t_cost", "p_cost"; the four sealed keys as
// byte strings (empty ones as 0x40); `rekey_in_progress` false/true; `rekey_cursor` text.
// Reading (`read_vault_header_fields`): the common record rules (cbor_record.h); the first
// eight fields are required, in declaration order for the missing-field error; the five
// rotation fields take false / empty / empty / 0 / "" only when their key is missing (null
// under the key fails); `salt` also reads from a byte string of 32 or more bytes (the first
// 32 are taken); nothing else is checked (any version, epoch, costs, key lengths, phase).
//
// The file is replaced with the crash-safe write of core/common/atomic_file.h: a crash in
// the middle leaves the old header or the new one, never a torn file that would lose the
// only wrapped copies of the vault key.
//
// Secrets: passwords are only read; vault, recovery and master keys travel in SecretBytes;
// error texts never carry key material. Thread-compatible: a header belongs to one Vault.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/atomic_file.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/kdf.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

inline constexpr std::uint32_t kVaultHeaderVersion = 1;
inline constexpr std::size_t kVaultKeySize = 32;
inline constexpr std::size_t kRecoveryKeySize = 32;
inline constexpr std::size_t kVaultKeyAdSize = 44;
inline constexpr std::size_t kRecoveryAdSize = 24;
// The shortest new master password, in bytes of its UTF-8 text.
inline constexpr std::size_t kMinPasswordBytes = 8;
// The largest vault.header read: a header is a few hundred bytes, even during a re-key.
inline constexpr std::size_t kMaxHeaderFileBytes = 65536;
// The file name of the header inside a vault folder.
inline constexpr const char* kVaultHeaderFileName = "vault.header";

struct VaultHeader {
  Uuid vault_id{};
  std::uint32_t version = kVaultHeaderVersion;
  Uuid device_id{};
  std::array<std::uint8_t, crypto::kSaltSize> salt{};
  crypto::KdfParams kdf_params{};
  std::vector<std::uint8_t> encrypted_vault_key;  // vault key under the master key
  std::uint64_t rekey_epoch = 0;
  std::vector<std::uint8_t> recovery_wrapped_vk;  // vault key under the recovery key
  bool rekey_in_progress = false;
  std::vector<std::uint8_t> new_vault_key_enc;        // during a re-key only
  std::vector<std::uint8_t> new_recovery_wrapped_vk;  // during a re-key only
  std::uint8_t rekey_phase = 0;
  std::string rekey_cursor;

  friend bool operator==(const VaultHeader&, const VaultHeader&) = default;
};

inline constexpr auto kKdfParamsRecord = records::cbor_record(
    "KdfParams", records::cbor_field<&crypto::KdfParams::m_cost, records::cbor_kind::U32>("m_cost"),
    records::cbor_field<&crypto::KdfParams::t_cost, records::cbor_kind::U32>("t_cost"),
    records::cbor_field<&crypto::KdfParams::p_cost, records::cbor_kind::U32>("p_cost"));

inline constexpr auto kVaultHeaderRecord = records::cbor_record(
    "VaultHeader", records::cbor_field<&VaultHeader::vault_id, records::cbor_kind::Id>("vault_id"),
    records::cbor_field<&VaultHeader::version, records::cbor_kind::U32>("version"),
    records::cbor_field<&VaultHeader::device_id, records::cbor_kind::Id>("device_id"),
    records::cbor_field<&VaultHeader::salt, records::cbor_kind::FixedBytes<crypto::kSaltSize>>("salt"),
    records::cbor_field<&VaultHeader::kdf_params, records::cbor_kind::Nested<kKdfParamsRecord>>("kdf_params"),
    records::cbor_field<&VaultHeader::encrypted_vault_key, records::cbor_kind::ByteString>(
        "encrypted_vault_key"),
    records::cbor_field<&VaultHeader::rekey_epoch, records::cbor_kind::U64>("rekey_epoch"),
    records::cbor_field<&VaultHeader::recovery_wrapped_vk, records::cbor_kind::ByteString>(
        "recovery_wrapped_vk"),
    records::cbor_field<&VaultHeader::rekey_in_progress, records::cbor_kind::Bool>(
        "rekey_in_progress", records::Presence::Defaulted),
    records::cbor_field<&VaultHeader::new_vault_key_enc, records::cbor_kind::ByteString>(
        "new_vault_key_enc", records::Presence::Defaulted),
    records::cbor_field<&VaultHeader::new_recovery_wrapped_vk, records::cbor_kind::ByteString>(
        "new_recovery_wrapped_vk", records::Presence::Defaulted),
    records::cbor_field<&VaultHeader::rekey_phase, records::cbor_kind::U8>("rekey_phase",
                                                                           records::Presence::Defaulted),
    records::cbor_field<&VaultHeader::rekey_cursor, records::cbor_kind::Text>("rekey_cursor",
                                                                              records::Presence::Defaulted));

// ---- Associated data --------------------------------------------------------------------

// The 44 bytes binding a wrapped vault key to its header fields (the re-key procedure
// passes the new epoch).
[[nodiscard]] std::array<std::uint8_t, kVaultKeyAdSize> vault_key_associated_data(const Uuid& vault_id,
                                                                                  std::uint32_t version,
                                                                                  const Uuid& device_id,
                                                                                  std::uint64_t rekey_epoch);
[[nodiscard]] std::array<std::uint8_t, kVaultKeyAdSize> vault_key_associated_data(const VaultHeader& header);
// The 24 bytes binding a recovery-wrapped vault key.
[[nodiscard]] std::array<std::uint8_t, kRecoveryAdSize> recovery_associated_data(const Uuid& vault_id,
                                                                                 std::uint64_t rekey_epoch);
[[nodiscard]] std::array<std::uint8_t, kRecoveryAdSize> recovery_associated_data(const VaultHeader& header);

// ---- Creating and unwrapping -------------------------------------------------------------

struct CreatedVaultHeader {
  VaultHeader header;
  crypto::SecretBytes vault_key;     // 32 bytes
  crypto::SecretBytes recovery_key;  // 32 bytes, to be shown once as recovery words
};

// A new header: random version-4 vault and device ids, then from `random` the salt, the vault
// key and the recovery key (in that order); the vault key sealed under the master key derived
// from `password` with `params`, and under the recovery key; version 1, epoch 0, no re-key.
// Errors: those of `derive_master_key` (EncryptionFailed) and of sealing (EncryptionFailed).
// The password's length is the caller's to check (kMinPasswordBytes).
[[nodiscard]] Result<CreatedVaultHeader> create_vault_header(std::span<const std::uint8_t> password,
                                                             const crypto::KdfParams& params,
                                                             RandomSource& random = os_random());

// One password's master key for one operation. Argon2id costs a large share of a second and
// hundreds of MiB, and an operation that opens or seals several wraps of one header (an
// unlock that adopts another device's rotation, a rotation) needs the same key each time: it
// is derived at the first `for_header` and handed out again while the header's salt and
// costs stay the same (a rotation changes neither); another salt or other costs (a changed
// password) derive again. The span handed out is valid until the next call that derives.
// Errors: those of `derive_master_key` (EncryptionFailed), nothing kept after one.
// Secrets: the password is only viewed (the caller keeps it alive for the object's life);
// the key is a SecretBytes, zero-filled when replaced or dropped. Not thread-safe.
class MasterKeyOfPassword {
 public:
  explicit MasterKeyOfPassword(std::span<const std::uint8_t> password) : password_(password) {}

  [[nodiscard]] Result<std::span<const std::uint8_t, crypto::kMasterKeySize>> for_header(
      const VaultHeader& header);
  // The same for a salt and costs the header does not hold yet (a password change picks a
  // new salt): a later `for_header` of a header that took them reuses this key.
  [[nodiscard]] Result<std::span<const std::uint8_t, crypto::kMasterKeySize>> for_salt(
      const std::array<std::uint8_t, crypto::kSaltSize>& salt, const crypto::KdfParams& params);
  [[nodiscard]] std::size_t password_size() const { return password_.size(); }

 private:
  std::span<const std::uint8_t> password_;
  std::optional<crypto::SecretBytes> key_;
  std::array<std::uint8_t, crypto::kSaltSize> salt_{};
  crypto::KdfParams params_{};
};

// The vault key, opened with the master key derived from `password` with the header's salt
// and costs. Errors: EncryptionFailed (costs the derivation refuses), WrongPasswordOrTampered
// (wrong password or altered header fields), InvalidKeyLength {32, n} (a box holding n != 32
// bytes). The second form reuses the master key `password` already holds for this header.
[[nodiscard]] Result<crypto::SecretBytes> unwrap_vault_key(const VaultHeader& header,
                                                           std::span<const std::uint8_t> password);
[[nodiscard]] Result<crypto::SecretBytes> unwrap_vault_key(const VaultHeader& header,
                                                           MasterKeyOfPassword& password);

// The vault key, opened with the recovery key. Errors: WrongPasswordOrTampered,
// InvalidKeyLength {32, n}.
[[nodiscard]] Result<crypto::SecretBytes> unwrap_vault_key_with_recovery_key(
    const VaultHeader& header, std::span<const std::uint8_t, kRecoveryKeySize> recovery_key);

// ---- Password change -----------------------------------------------------------------

// Sets a new master password on an opened vault: PasswordTooShort(8) when it has fewer than
// 8 bytes; otherwise a new salt from `random`, the master key from the new password with the
// header's unchanged costs, the vault key (unmasked from `vault_key` for this step only)
// sealed anew under it, both stored in `header`, and `header` written to `header_path`.
// The recovery-wrapped copy is untouched, so the recovery key stays valid. When the write
// fails (Io) the in-memory header already holds the new salt and wrapped key; the next
// successful write stores them.
[[nodiscard]] Status rewrap_vault_key(VaultHeader& header, const std::filesystem::path& header_path,
                                      const crypto::ProtectedKey& vault_key,
                                      std::span<const std::uint8_t> new_password,
                                      RandomSource& random = os_random());
// The same, deriving through `new_password`, which keeps the new master key for the header's
// new salt (so a pending re-key adopted right after needs no second derivation).
[[nodiscard]] Status rewrap_vault_key(VaultHeader& header, const std::filesystem::path& header_path,
                                      const crypto::ProtectedKey& vault_key,
                                      MasterKeyOfPassword& new_password, RandomSource& random = os_random());

// A new recovery key for an opened vault whose recovery key nobody saw (a new vault placed
// before the answer that showed it): 32 new bytes from `random`, the vault key (unmasked from
// `vault_key` for this step only) sealed under them with the recovery associated data of the
// header's vault id and epoch, and the header with that wrap written crash-safely to
// `header_path` (the old key opens the file until the new one is on disk). `header` takes the
// new wrap only once the write succeeded. Returns the new key, to be shown once. The password
// wrap is untouched. Errors: RekeyInProgress (phase) during a re-key, which keeps a wrap of
// its own for the new key; EncryptionFailed; Io from the write (nothing changed).
[[nodiscard]] Result<crypto::SecretBytes> rewrap_recovery_key(VaultHeader& header,
                                                              const std::filesystem::path& header_path,
                                                              const crypto::ProtectedKey& vault_key,
                                                              RandomSource& random = os_random());

// Checks `old_password` against the header (WrongPasswordOrTampered changes nothing), then
// `rewrap_vault_key` with `new_password`.
[[nodiscard]] Status change_vault_password(VaultHeader& header, const std::filesystem::path& header_path,
                                           const crypto::ProtectedKey& vault_key,
                                           std::span<const std::uint8_t> old_password,
                                           std::span<const std::uint8_t> new_password,
                                           RandomSource& random = os_random());

// ---- CBOR and the file ---------------------------------------------------------------

void write_kdf_params_cbor(records::CborWriter& writer, const crypto::KdfParams& params);
[[nodiscard]] records::CborResult<crypto::KdfParams> read_kdf_params_fields(records::CborReader& reader);

// Appends the header's 13-entry map. Cannot fail.
void encode_vault_header(const VaultHeader& header, records::CborWriter& writer);
[[nodiscard]] std::vector<std::uint8_t> encode_vault_header(const VaultHeader& header);
// Reads one header map at the reader's position.
[[nodiscard]] records::CborResult<VaultHeader> read_vault_header_fields(records::CborReader& reader);
// Decodes the first item of `bytes` as a header with a fresh reader; callers add their
// context ("header read", "invalid header in bundle").
[[nodiscard]] records::CborResult<VaultHeader> decode_vault_header(std::span<const std::uint8_t> bytes);

// Encodes the header and replaces the file at `path` crash-safely (atomic_file.h). Errors: Io.
// `options` is for tests that interrupt the write; production passes none.
[[nodiscard]] Status write_vault_header(const VaultHeader& header, const std::filesystem::path& path,
                                        const AtomicWriteOptions& options = {});

// Reads and decodes the whole file. Errors: Io (missing or unreadable), InvalidHeader
// "header read: not a regular file" (a device, fifo or folder, also through a link),
// "header read: file larger than 65536 bytes" (kMaxHeaderFileBytes; checked before anything
// is read and again while reading), "header read: {reader's error}".
[[nodiscard]] Result<VaultHeader> read_vault_header(const std::filesystem::path& path);

}  // namespace kitewharf::records
