#pragma once
// The vault store's side of a vault-key rotation (the batches and the crash-safe design are
// in core/rekey/rekey.h):
//   rotate_vault_key       a forced local rotation (security-mode restore): the rotation,
//                          the device key files under the new key, the RekeyComplete
//                          announcement, then the journal removed
//   publish_rekey_complete the announcement: the new key sealed under the old one with
//                          kRekeyWrapLabel, in a signed RekeyComplete operation whose field key
//                          is the RekeyCompleteFieldPayload text; rekey_epoch stored with it in
//                          one transaction
//   finish_pending_rekey   adopting a rotation another device announced (held pending in
//                          vault_meta by the RekeyComplete handler) at the next password open;
//                          the adopter then announces the key in a RekeyComplete of its own
//                          (once per epoch), so that its relay stream carries the key ahead
//                          of what it seals under it
//   payload_fallback_keys  the keys besides the current one that another device's payload may
//                          be sealed under: the vault's retired keys and an announced key that
//                          is still pending (used by the apply engine, core/sync/apply_types.h)
//   recover_interrupted_rotation / complete_interrupted_rotation
//                          what every opener runs so that an interrupted rotation is finished
//                          (or, when it never started, rolled back) before the folder is used
//
// Order of the persistent writes of a rotation, which the openers rely on: journal, header
// (marked), the batches, database re-key and header swap, device.key, device.exchange.key,
// the retired key, then the announcement (local or adopted), and the journal deleted last.
//
// Signed operations keep their bytes through a rotation: op_log.encrypted_delta is what its
// author signed, so it is never re-sealed (every device must still verify every logged
// operation, and a device that joins later receives them as they were signed). Operations
// therefore stay sealed under the key their author held, and the other devices do not rotate
// at the same moment. So that such payloads still open, a rotated vault keeps the key it
// replaced: vault_meta "retired_vault_key:{epoch of that key}" holds it as a sealed box under
// the key that replaced it (associated data kRetiredVaultKeyLabel), a chain that the current
// key opens from the newest down. Only a vault that knows another active device keeps it (a
// security-mode restore, alone in its vault, keeps nothing of the backup's key); a pending
// announced key is opened from its re-key wrap.
//
// Errors: those of core/rekey/rekey.h; InvalidHeader "invalid pending rekey epoch: {}";
// Serialization "rekey complete payload: {}" cannot occur (the writer cannot fail); Database;
// Io; WrongPasswordOrTampered for a pending wrap that does not open under the current key;
// InvalidKeyLength {32, n}; Io `vault_folder_moved()` (vault.h) from `rotate_vault_key` and
// an adoption by `finish_pending_rekey` when the vault's folder name no longer leads to the
// folder it holds, before anything is written. Every file is reached through the vault's held
// folder (`Vault::reach`). A failure leaves what was written and the folder is taken up again
// at the next opening.
// Thread-safety: the caller holds the vault exclusively (opening or restoring thread).
// Secrets: old and new keys live in SecretBytes or wiped arrays; the new recovery key is
// returned once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/records/op_payloads.h"
#include "core/rekey/rekey.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

inline constexpr std::string_view kMetaRetiredVaultKeyPrefix = "retired_vault_key:";
inline constexpr std::string_view kMetaRekeyAnnounceOwed = "rekey_announce_owed";

// Who hears of a rotation. The announcement seals the new key under the old one, so whoever
// holds the old key and can read the relay opens it. `WhenOtherDevicesKnown` skips it while
// the vault knows no other active device (nobody to adopt it; the new epoch is still stored):
// the security-mode restore, whose old key is the backup's and may be the very key it
// guards against.
enum class RotationNotice { Announce, WhenOtherDevicesKnown };

// Forced local rotation; returns a new recovery key when none was given. `after_step` runs
// after every persisted step (tests interrupt the process there).
[[nodiscard]] Result<std::optional<crypto::SecretBytes>> rotate_vault_key(
    Vault& vault, std::span<const std::uint8_t> password, std::optional<rekey::Key> recovery_key,
    const rekey::StepHook& after_step = {}, RotationNotice notice = RotationNotice::Announce);

// Announces the vault's current key (already the new one) to the other devices.
[[nodiscard]] Status publish_rekey_complete(Vault& vault, rekey::Key old_key);

// Adopts a pending re-key: false when none is pending or it is stale (the stale rows are
// deleted), true once adopted. `password` is the one the vault was just opened with: an
// adoption reuses the master key the opening derived (one Argon2id run per unlock).
[[nodiscard]] Result<bool> finish_pending_rekey(Vault& vault, records::MasterKeyOfPassword& password);

// device.exchange.key, when present, re-sealed from the old key to the new one.
[[nodiscard]] Status reseal_exchange_key_file(const std::filesystem::path& folder, rekey::Key old_key,
                                              rekey::Key new_key);

// The retired keys (newest first, as far as the chain opens) and then the pending announced
// key, when there is one that opens. Rows that do not open are passed over, never an error.
// Errors: Database.
[[nodiscard]] Result<std::vector<crypto::SecretBytes>> payload_fallback_keys(Vault& vault);

// The key the vault's relay bearer token is derived from: the vault's first key, the oldest
// one its retired chain opens to (the current key when the vault never rotated). A relay keeps
// the token a vault registered with, and every device of the vault holds the first key through
// the chain whatever rotations it made or adopted, so they all present the same token before
// and after a rotation. Errors: Database. Secret: the key is returned in a SecretBytes.
[[nodiscard]] Result<crypto::SecretBytes> relay_token_key(Vault& vault);

// The announcement of an adopted rotation that waited while this device's own writes were
// held (vault_meta "rekey_announce_owed"), made now unless they still are; the record goes once
// the announcement is logged, or when the replaced key is no longer held. Errors: Database and
// the write's errors.
[[nodiscard]] Status announce_owed_rekey(Vault& vault);

// A retired vault key with the epoch it was the current key of.
struct RetiredVaultKey {
  std::uint64_t epoch = 0;
  crypto::SecretBytes key;  // 32 bytes
};

// The retired keys with their epochs, newest first, as far as the chain opens (what a host
// hands a joining device so that it opens what was sealed before the rotations). Errors:
// Database. Secrets: the keys are returned in SecretBytes.
[[nodiscard]] Result<std::vector<RetiredVaultKey>> retired_vault_keys(Vault& vault);

// Stores `keys` (another device's retired keys of this vault, any order) as this vault's
// retired chain: the newest sealed under the current key, each older one under the next newer
// key; a row of the same epoch is replaced. Errors: Database, EncryptionFailed,
// InvalidKeyLength {32, n}.
[[nodiscard]] Status keep_retired_vault_keys(Vault& vault, std::span<const RetiredVaultKey> keys);

// The plain form of retired keys inside the pairing hand-over (sealed there): 40 bytes per
// key, the epoch as 8 bytes big-endian, then the 32 key bytes. Decoding fails with
// Serialization "retired vault keys: {n} bytes is not a whole number of keys".
[[nodiscard]] crypto::SecretBytes encode_retired_vault_keys(std::span<const RetiredVaultKey> keys);
[[nodiscard]] Result<std::vector<RetiredVaultKey>> decode_retired_vault_keys(
    std::span<const std::uint8_t> bytes);

// Keeps `old_key` (the key of `old_epoch`) sealed under the vault's current key when the vault
// knows another active device; idempotent. Errors: Database, EncryptionFailed.
[[nodiscard]] Status retire_vault_key(Vault& vault, rekey::Key old_key, std::uint64_t old_epoch);

// The rotation this vault holds pending (received, not yet adopted), in the form its
// RekeyComplete announced it: none when nothing is pending, when the pending epoch is not
// above the header's, or when its wrap does not open under the current key. A host hands it to
// a joining device: the join's snapshot and sync floor cover the announcement, so the joiner
// would otherwise never learn the key the other devices seal under once they adopt it.
// Errors: Database. No secrets: the new key in it is sealed under the current one.
[[nodiscard]] Result<std::optional<records::RekeyCompleteFieldPayload>> pending_rekey_announcement(
    Vault& vault);

// Keeps `pending` (a host's pending rotation, handed over at a join) as this vault's pending
// re-key, as applying its RekeyComplete would: the three rekey_pending_ rows and rekey_epoch
// in one transaction; it is adopted at the next opening with the password. Refused, storing
// nothing: an epoch not above the header's (InvalidHeader "pending rekey epoch {n} is not
// above the vault's {m}"), a wrap that does not open under the current key to 32 bytes
// (WrongPasswordOrTampered, InvalidKeyLength {32, n}), an empty recovery wrap (InvalidHeader
// "pending rekey has no recovery wrap"). Errors: Database.
[[nodiscard]] Status keep_pending_rekey(Vault& vault, const records::RekeyCompleteFieldPayload& pending);

// Deletes the three rekey_pending_ rows together. Errors: Database.
[[nodiscard]] Status clear_pending_rekey(Vault& vault);

// Before a folder is opened: finishes the re-encryption of an interrupted rotation and brings
// the device key files to the new key, leaving a header whose current wraps hold the new key.
// None when no rotation was pending. Errors: as recover_rotation_keys, and those of the steps.
[[nodiscard]] Result<std::optional<rekey::RotationKeys>> recover_interrupted_rotation(
    const std::filesystem::path& folder, records::VaultHeader& header, const rekey::OpeningSecret& secret,
    const VaultServices& services);

// After the folder was opened with the new key: the announcement that the rotation (local or
// adopted) may not have made yet; then the journal is deleted.
[[nodiscard]] Status complete_interrupted_rotation(Vault& vault, const rekey::RotationKeys& keys);

}  // namespace kitewharf::vault
