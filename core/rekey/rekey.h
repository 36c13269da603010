#pragma once
// Vault-key rotation: every sealed value of the vault moves from the old vault key to a new
// one, in keyset batches of 100 rows, then the database file is re-keyed and the header's
// wrapped keys are swapped. The payloads of logged operations are the exception: they stay as
// their authors signed them (core/vault/rotation.h says how they still open). Started locally (`begin_rekey`,
// driven whole by `run_rekey`) or to follow another device (`adopt_remote_rekey`); the vault store
// (core/vault/rotation.h) finishes it with the device key files and the announcement.
//
// Design: a rotation that can be interrupted anywhere
//
//   State on disk. The header (vault.header, the format other devices read, unchanged) holds
//   the rotation mark, the phase reached, the new epoch and the new key's two wraps. Beside it,
//   one local file, `rekey.journal`, holds what the header cannot: the old epoch, the origin
//   (local or adopted), the new key sealed under the old one (the re-key wrap, kRekeyWrapLabel)
//   and the old key sealed under the new one (kRekeyJournalLabel). Either key therefore opens
//   the other, and the password or the recovery key opens one of them at every moment.
//
//   What is persisted before each phase, in this order:
//     J  the journal                        written before the header changes at all
//     S  header: mark, phase 2, epoch E',   the old wraps stay (for epoch E), the new wraps
//        new wraps                           are for E'
//     2..5  each batch commits its rows; at each phase change the header is rewritten with
//        the next phase. The in-phase cursor is kept in memory only: a resumed phase starts
//        again at its first row, and every value is opened with the old key or, failing that,
//        with the new key (a value the interrupted run already re-sealed) and then left as it
//        is. The authenticated box decides which key a value is under, so no value is ever
//        sealed twice or skipped.
//     6  the database file is re-keyed (one SQLCipher transaction: all old or all new), then
//        the header is written with the new wraps as the current ones and no mark.
//     F  (vault store) device.key and device.exchange.key rewritten under the new key; a
//        local rotation appends its RekeyComplete operation; an adopted one records its epoch
//        and drops the pending rows; then the journal is deleted - always the last step.
//
//   Opening an interrupted folder (`recover_rotation_keys`, used by every opener):
//     journal, header without mark, header epoch = journal's old epoch  -> the rotation never
//        started: the journal is deleted (rolled back; every value is still under the old key)
//     header with mark                                                 -> finished (rolled
//        forward): the new key opens from the header's new wrap (password: new_vault_key_enc at
//        epoch E'; recovery key: new_recovery_wrapped_vk at E', or else the old recovery wrap
//        at E and the journal's re-key wrap), the old key from the journal; the stored phase
//        and the ones after it are run again, then F.
//     journal, header without mark at epoch E'                          -> only F is left.
//   A header with the mark but no journal (a rotation not made by this design) cannot be taken
//   up: RekeyInProgress with its phase.
//
//   One key per value at every crash point: before S nothing changed; between S and the end
//   of 6 the database is under the old key (or, after 6's re-key, the new one, found by trying
//   both) and each sealed value under exactly one key that the box identifies; after 6 every
//   value and the database are under the new key and only the two small files of F may be
//   behind, and those are read with either key.
//
//   When a local rotation draws a new recovery key (none given) and is interrupted, the new
//   key was never shown; taking the rotation up with the old recovery key therefore re-seals
//   the new wrap under that recovery key, so the one the user holds keeps working.
//
// Errors: RekeyInProgress "rekey in progress (phase {})"; InvalidHeader "remote rekey epoch {}
// is not newer than local {}"; WrongPasswordOrTampered for a value, wrap or journal that opens
// under neither key; EncryptionFailed; Database (the batch is rolled back); Io for the files.
// Thread-safety: the caller holds the vault's connection and header for the whole rotation.
// Secrets: keys are passed as spans and opened plaintexts live in SecretBytes; nothing is
// logged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/random.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/records/header.h"
#include "core/store/db.h"

namespace kitewharf::rekey {

using Key = std::span<const std::uint8_t, 32>;

inline constexpr std::int64_t kRekeyBatchSize = 100;
inline constexpr std::string_view kRekeyJournalFileName = "rekey.journal";

enum class RekeyOrigin : std::uint8_t { Local = 1, Remote = 2 };

struct RekeyJournal {
  std::uint64_t from_epoch = 0;
  std::uint64_t to_epoch = 0;
  std::uint8_t origin = static_cast<std::uint8_t>(RekeyOrigin::Local);
  std::vector<std::uint8_t> new_key_under_old;  // kRekeyWrapLabel
  std::vector<std::uint8_t> old_key_under_new;  // kRekeyJournalLabel
  friend bool operator==(const RekeyJournal&, const RekeyJournal&) = default;
};

// The journal beside the header at `header_path`.
[[nodiscard]] std::filesystem::path rekey_journal_path(const std::filesystem::path& header_path);
// The journal, or none when there is no file. Errors: Io; InvalidHeader "rekey journal: {}".
[[nodiscard]] Result<std::optional<RekeyJournal>> read_rekey_journal(
    const std::filesystem::path& header_path);
// Deletes the journal (no file is fine). Errors: Io.
[[nodiscard]] Status remove_rekey_journal(const std::filesystem::path& header_path);

// Called after every persisted step of a rotation (tests stop the process there).
using StepHook = std::function<void()>;

// `master_key` below is always the password's master key for the header's salt and costs
// (records::MasterKeyOfPassword), which a rotation leaves as they are: the caller derives it
// once for the whole rotation.

// Starts a local rotation: RekeyInProgress when one is marked; a new 32-byte key; epoch + 1;
// the new key wrapped under the master key and the recovery key (the given one, or a new
// one that is returned); the journal, then the header written. Nothing is written on failure
// before the journal.
[[nodiscard]] Result<std::optional<crypto::SecretBytes>> begin_rekey(records::VaultHeader& header,
                                                                     const std::filesystem::path& header_path,
                                                                     Key old_key, Key master_key,
                                                                     std::optional<Key> recovery_key,
                                                                     RandomSource& random = os_random());

// Starts following another device's rotation to `new_key` at `remote_epoch` (with that
// device's recovery wrap): RekeyInProgress when one is marked; InvalidHeader "remote rekey
// epoch {} is not newer than local {}" when the header's epoch is not below; then the journal
// and the header.
[[nodiscard]] Status adopt_remote_rekey(records::VaultHeader& header,
                                        const std::filesystem::path& header_path, Key old_key, Key master_key,
                                        std::uint64_t remote_epoch, Key new_key,
                                        std::span<const std::uint8_t> recovery_wrapped_new_key,
                                        RandomSource& random = os_random());

// One step of the stored phase (see the table in the .cpp); true once the header no longer
// marks a rotation. Callers repeat until true and stop at the first error.
[[nodiscard]] Result<bool> rekey_reencrypt_batches(records::VaultHeader& header,
                                                   const std::filesystem::path& header_path,
                                                   store::Database& db, Key old_key, Key new_key,
                                                   RandomSource& random = os_random());

// The small tables re-sealed whole, each in one transaction.
enum class SealedColumn : std::uint8_t { PolicyConfig, AgentName, DeviceName };
[[nodiscard]] Status rekey_reencrypt_column(store::Database& db, SealedColumn column, Key old_key,
                                            Key new_key, RandomSource& random = os_random());

// A whole local rotation up to the swapped header: begin_rekey, then the steps. Returns what
// begin_rekey returned. `after_step` runs after the start and after every step.
[[nodiscard]] Result<std::optional<crypto::SecretBytes>> run_rekey(
    records::VaultHeader& header, const std::filesystem::path& header_path, store::Database& db, Key old_key,
    Key master_key, std::optional<Key> recovery_key, const StepHook& after_step = {},
    RandomSource& random = os_random());

// Drives the steps to the end with keys in hand (an adopted or a resumed rotation).
[[nodiscard]] Status finish_reencryption(records::VaultHeader& header,
                                         const std::filesystem::path& header_path, store::Database& db,
                                         Key old_key, Key new_key, const StepHook& after_step = {},
                                         RandomSource& random = os_random());

// The secret a folder is opened with.
struct OpeningSecret {
  records::MasterKeyOfPassword* password = nullptr;  // used when `recovery_key` is empty
  std::optional<Key> recovery_key;
};

// Both keys of an interrupted rotation.
struct RotationKeys {
  crypto::SecretBytes old_key;
  crypto::SecretBytes new_key;
  RekeyJournal journal;
};

// What an opener does with the folder's rotation state (see the design above): none when no
// rotation is pending (a journal of a rotation that never started is deleted here), else both
// keys. With a recovery key whose new wrap does not open, the header's new recovery wrap is
// re-sealed under it and written. Errors: RekeyInProgress (mark without journal);
// InvalidHeader "rekey journal does not match header"; WrongPasswordOrTampered (the secret
// opens neither key); Io.
[[nodiscard]] Result<std::optional<RotationKeys>> recover_rotation_keys(
    records::VaultHeader& header, const std::filesystem::path& header_path, const OpeningSecret& secret,
    RandomSource& random = os_random());

// Opens `sealed` with the old key, or else with the new one; which one worked.
enum class SealedUnder : std::uint8_t { OldKey, NewKey };
struct OpenedValue {
  crypto::SecretBytes plaintext;
  SealedUnder under = SealedUnder::OldKey;
};
[[nodiscard]] Result<OpenedValue> open_under_either(Key old_key, Key new_key,
                                                    std::span<const std::uint8_t> sealed,
                                                    std::span<const std::uint8_t> associated_data);

}  // namespace kitewharf::rekey
