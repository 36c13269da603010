/*
 * Replaces the 32-byte key a vault is sealed under and passes the change on to the vault's other
 * devices. A rotation started here and one adopted from another device take the same path: header
 * and database move to the new key, the in-memory key is swapped, the two device key files follow,
 * the old key is retired, the change is announced, and the rekey journal goes last. That order
 * lets a stopped run be resumed, first on the bare folder and then on the opened vault. Rows in
 * vault_meta carry the state between runs: the pending rotation with its wraps, the retired keys
 * and an announcement still owed.
 */
#include "core/vault/rotation.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/crypto/labels.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/records/header.h"
#include "core/records/op_payloads.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/sync/rekey_rows.h"
#include "core/vault/device_keys.h"
#include "core/vault/local_write.h"
#include "core/vault/settings.h"

namespace kitewharf::vault {
namespace {

// The length is taken as 32 without a test, so a key that was just opened or handed in has its
// size() checked before it gets here. Callers keep the SecretBytes alive for as long as they use
// the key.
rekey::Key key_of(const crypto::SecretBytes& bytes) { return rekey::Key(bytes.data(), 32); }

// One error kind stands for both a wrong key and damaged bytes, so callers can only take it as a
// reason to try the other key. Damaged data then fails on that second try.
bool wrong_key(const VaultError& error) { return error.kind() == VaultError::Kind::WrongPasswordOrTampered; }

// device.key and device.exchange.key under `new_key`; a file still under `old_key` (the
// rotation stopped before it was rewritten) is rewritten, one already under the new key is
// left alone.
Status bring_device_files_to(const std::filesystem::path& folder, rekey::Key old_key, rekey::Key new_key,
                             RandomSource& random, const rekey::StepHook& after_step) {
  // Trying the new key first makes the step repeatable: a run that stopped after this file finds
  // it done and moves on. Any error other than a wrong key returns before a write, so a file that
  // could not be read is not replaced.
  if (auto current = read_device_key_file(folder, new_key); !current) {
    if (!wrong_key(current.error())) return fail(current.error());
    KW_TRY_ASSIGN(const crypto::SigningKey signing_key, read_device_key_file(folder, old_key));
    KW_TRY(write_device_key_file(folder, new_key, signing_key, random));
  }
  // The hook runs whether or not the file had to be rewritten, so the steps count the same on a
  // first run and a repeat. It may be empty.
  if (after_step) after_step();
  // A device that has no exchange key passes through here unchanged, since resealing treats an
  // absent secret as success.
  if (auto current = read_exchange_key_file(folder, new_key); !current) {
    if (!wrong_key(current.error())) return fail(current.error());
    KW_TRY(reseal_exchange_key_file(folder, old_key, new_key));
  }
  if (after_step) after_step();
  return {};
}

// The current key of the vault, unmasked for one step.
crypto::SecretBytes current_key(const Vault& vault) {
  // The caller gets a copy of its own, which stays usable after replace_key swaps vault.key. Both
  // rotation paths rely on this: they take the old key first and still need it for the files, the
  // retired row and the announcement.
  crypto::SecretArray<32> clear;
  crypto::unmask_vault_key(vault.key, clear.span());
  return crypto::SecretBytes::from(clear.span());
}

// Changes the key in memory only. It has to come after the header opens to the new key and before
// retire_vault_key and publish_rekey_complete, which both read vault.key as the key that replaced
// the old one.
void replace_key(Vault& vault, rekey::Key new_key) {
  vault.key = crypto::protect_vault_key(new_key, *vault.services.random);
}

// Whether this device already announced the rotation to `epoch` (a RekeyComplete of its own
// carrying that epoch).
Result<bool> announced(Vault& vault, std::uint64_t epoch) {
  // The epoch sits inside the payload, which is kept as text in field_key, so SQL can narrow the
  // search only to this device's own RekeyComplete rows and each payload is parsed here.
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT field_key FROM op_log WHERE device_id = ?1 AND op_type = ?2"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(records::OpType::RekeyComplete)));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return false;
    // A row that is not text, or whose payload does not parse, is passed over instead of failing
    // the search. If no other row matches, the epoch counts as not announced.
    if (stmt.column_type(0) != SQLITE_TEXT) continue;
    const auto payload = records::read_rekey_complete_payload(stmt.column_text(0));
    if (payload && payload->rekey_epoch == epoch) return true;
  }
}

// The cast makes a value read the same whether it was stored as text or as a blob. A missing row
// is a normal answer here, unlike in meta_blob.
Result<std::optional<std::string>> meta_text(Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::nullopt;
  return stmt.column_text(0);
}

// A missing row is an error, because callers ask for a wrap only after they have found the pending
// epoch stored alongside it.
Result<std::vector<std::uint8_t>> meta_blob(Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT value FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return fail(VaultError::database(SQLITE_NOTFOUND, std::string(key) + ": no row"));
  // SQLite can hold a value of another type in the column, and its bytes must not be passed on as
  // a sealed key.
  if (stmt.column_type(0) != SQLITE_BLOB) {
    return fail(VaultError::database(SQLITE_MISMATCH, std::string(key) + ": not a blob"));
  }
  return stmt.column_blob(0);
}

// Whether any device besides this one may still send payloads sealed under an older key.
Result<bool> knows_other_active_device(Vault& vault) {
  // Revoked devices do not count: a vault whose only other device has been revoked gets false, and
  // its old key is then not kept.
  KW_TRY_ASSIGN(
      store::Statement stmt,
      vault.db.prepare("SELECT EXISTS(SELECT 1 FROM devices WHERE device_id <> ?1 AND revoked = 0)"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

std::span<const std::uint8_t> retired_label() { return crypto::label_bytes(crypto::kRetiredVaultKeyLabel); }

}  // namespace

// Runs after replace_key, so the current key is already the successor. Going from epoch 4 to 5,
// the key of epoch 4 is sealed under the key of epoch 5 and stored under the prefix followed by
// "4". With no other active device nothing is stored and the call still succeeds.
Status retire_vault_key(Vault& vault, rekey::Key old_key, std::uint64_t old_epoch) {
  KW_TRY_ASSIGN(const bool others, knows_other_active_device(vault));
  if (!others) return {};
  const crypto::SecretBytes current = current_key(vault);
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> sealed,
                crypto::seal_xchacha(key_of(current), old_key, retired_label(), *vault.services.random));
  return store_meta_blob(vault.db, std::string(kMetaRetiredVaultKeyPrefix) + std::to_string(old_epoch),
                         sealed);
}

namespace {

// The retired keys, newest epoch first, as far as the chain opens: each is sealed under the key
// that replaced it.
Result<std::vector<RetiredVaultKey>> retired_chain(Vault& vault, const crypto::SecretBytes& current) {
  // With the vault at epoch 5 and rows for 3 and 4, the current key opens row 4, and the key found
  // there opens row 3.
  std::vector<RetiredVaultKey> keys;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> retired;
  // Comparing the prefix with substr is exact, whereas LIKE would ignore ASCII case and read "_"
  // and "%" as wildcards.
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT key, value FROM vault_meta WHERE substr(key, 1, ?1) = ?2"));
  KW_TRY(stmt.bind_int64(1, static_cast<std::int64_t>(kMetaRetiredVaultKeyPrefix.size())));
  KW_TRY(stmt.bind_text(2, kMetaRetiredVaultKeyPrefix));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    // Rows that are not blobs, or whose suffix is not an epoch, are left out and do not stop the
    // other keys from being found.
    if (stmt.column_type(1) != SQLITE_BLOB) continue;
    const std::optional<std::uint64_t> epoch =
        records::legacy_rekey_epoch(stmt.column_text(0).substr(kMetaRetiredVaultKeyPrefix.size()));
    if (epoch) retired.emplace_back(*epoch, stmt.column_blob(1));
  }
  // The query gives no order, and the chain opens only from the newest key down. Sorting the
  // parsed numbers puts 10 ahead of 9, which text order would not.
  std::sort(retired.begin(), retired.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Points at the key that opens the next row. Growing the vector may move the keys it holds, so
  // the pointer is set again after each push_back and read only before the next one.
  const crypto::SecretBytes* opener = &current;
  for (const auto& [epoch, sealed] : retired) {
    auto older = crypto::open_sealed(key_of(*opener), sealed, retired_label());
    // A row that does not open ends the walk without an error: the older rows hang on the key it
    // would have given. The keys found so far are still returned.
    if (!older || older->size() != 32) break;
    keys.push_back(RetiredVaultKey{epoch, std::move(*older)});
    opener = &keys.back().key;
  }
  return keys;
}

// Drops the epochs but keeps the order, newest first, and moves the keys out instead of copying
// the secrets.
std::vector<crypto::SecretBytes> keys_only(std::vector<RetiredVaultKey> chain) {
  std::vector<crypto::SecretBytes> keys;
  keys.reserve(chain.size());
  for (RetiredVaultKey& retired : chain) keys.push_back(std::move(retired.key));
  return keys;
}

// One record is the epoch as 8 big-endian bytes followed by the key's 32 bytes, 40 in all, so two
// keys take 80.
constexpr std::size_t kRetiredKeyRecordSize = 8 + 32;

}  // namespace

// Gives the oldest key the chain reaches, or the current key when the chain is empty. After
// rotations from epoch 3 to 4 to 5 with both old keys kept, the result is still the key of epoch
// 3, so it does not change with a rotation that extends the chain.
Result<crypto::SecretBytes> relay_token_key(Vault& vault) {
  crypto::SecretBytes current = current_key(vault);
  KW_TRY_ASSIGN(std::vector<RetiredVaultKey> chain, retired_chain(vault, current));
  if (chain.empty()) return current;
  return std::move(chain.back().key);
}

// The list runs from the newest epoch to the oldest and leaves out the current key. It is empty
// when no retired row opens.
Result<std::vector<RetiredVaultKey>> retired_vault_keys(Vault& vault) {
  return retired_chain(vault, current_key(vault));
}

// Builds the chain that retired_chain reads, from keys given in any order. Sorting pointers leaves
// the caller's list as it is and makes no further copies of the secrets.
Status keep_retired_vault_keys(Vault& vault, std::span<const RetiredVaultKey> keys) {
  std::vector<const RetiredVaultKey*> newest_first;
  for (const RetiredVaultKey& retired : keys) newest_first.push_back(&retired);
  std::sort(newest_first.begin(), newest_first.end(),
            [](const RetiredVaultKey* a, const RetiredVaultKey* b) { return a->epoch > b->epoch; });
  const crypto::SecretBytes current = current_key(vault);
  const crypto::SecretBytes* sealer = &current;
  // Each key is sealed under the next newer one, starting from the current key. With the vault at
  // 5 and keys 4 and 3, key 4 goes under key 5 and key 3 under key 4; another order would leave
  // rows that the walk cannot open.
  for (const RetiredVaultKey* retired : newest_first) {
    // The length is tested before this key is sealed and before it becomes the sealer of the next
    // one, where key_of takes 32 bytes for granted.
    if (retired->key.size() != 32) return fail(VaultError::invalid_key_length(32, retired->key.size()));
    KW_TRY_ASSIGN(
        const std::vector<std::uint8_t> sealed,
        crypto::seal_xchacha(key_of(*sealer), retired->key.span(), retired_label(), *vault.services.random));
    KW_TRY(store_meta_blob(vault.db, std::string(kMetaRetiredVaultKeyPrefix) + std::to_string(retired->epoch),
                           sealed));
    sealer = &retired->key;
  }
  return {};
}

// Writes the records in the order given; decode_retired_vault_keys reads them back in that same
// order.
crypto::SecretBytes encode_retired_vault_keys(std::span<const RetiredVaultKey> keys) {
  crypto::SecretBytes out = crypto::SecretBytes::zeroed(keys.size() * kRetiredKeyRecordSize);
  std::uint8_t* at = out.mutable_span().data();
  for (const RetiredVaultKey& retired : keys) {
    // Highest byte first: epoch 258 becomes six zero bytes, then 1, then 2.
    for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(retired.epoch >> shift);
    // The record keeps its size whatever the key's length: a shorter key is followed by the zeros
    // already in the buffer and a longer one is cut at 32, so the next record still starts where
    // the decoder looks for it.
    const std::size_t n = std::min<std::size_t>(retired.key.size(), 32);
    std::copy_n(retired.key.data(), n, at);
    at += 32;
  }
  return out;
}

// Only whole records are accepted: 80 bytes give two keys, 81 are refused, and empty input gives
// an empty list. Order and repeated epochs are not checked.
Result<std::vector<RetiredVaultKey>> decode_retired_vault_keys(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % kRetiredKeyRecordSize != 0) {
    return fail(VaultError::serialization("retired vault keys: " + std::to_string(bytes.size()) +
                                          " bytes is not a whole number of keys"));
  }
  std::vector<RetiredVaultKey> keys;
  keys.reserve(bytes.size() / kRetiredKeyRecordSize);
  for (std::size_t at = 0; at < bytes.size(); at += kRetiredKeyRecordSize) {
    std::uint64_t epoch = 0;
    // Undoes the encoder's byte order: for final bytes 1 and 2, (1 << 8) | 2 gives 258 again.
    for (std::size_t i = 0; i < 8; ++i) epoch = (epoch << 8) | bytes[at + i];
    keys.push_back(RetiredVaultKey{epoch, crypto::SecretBytes::from(bytes.subspan(at + 8, 32))});
  }
  return keys;
}

// Keys to try on a payload that the current key does not open, which is itself not in the list.
// The retired ones come first, newest to oldest, then the key of a rotation this device has heard
// of but not adopted, since a device already past it may be sealing with that key.
Result<std::vector<crypto::SecretBytes>> payload_fallback_keys(Vault& vault) {
  const crypto::SecretBytes current = current_key(vault);
  KW_TRY_ASSIGN(std::vector<RetiredVaultKey> chain, retired_chain(vault, current));
  std::vector<crypto::SecretBytes> keys = keys_only(std::move(chain));
  KW_TRY_ASSIGN(const std::optional<std::string> pending_epoch,
                meta_text(vault, sync::kMetaRekeyPendingEpoch));
  if (pending_epoch) {
    auto wrapped = meta_blob(vault, sync::kMetaRekeyPendingWrappedNewVaultKey);
    // A wrap that is missing or does not open only leaves its key out, so the retired keys stay
    // usable. finish_pending_rekey is where the same condition is reported as an error.
    if (wrapped) {
      auto pending =
          crypto::open_sealed(key_of(current), *wrapped, crypto::label_bytes(crypto::kRekeyWrapLabel));
      if (pending && pending->size() == 32) keys.push_back(std::move(*pending));
    }
  }
  return keys;
}

// The secret itself stays the same and only the key it is sealed under changes. When the read
// gives no secret, there is nothing to carry over and no file is written.
Status reseal_exchange_key_file(const std::filesystem::path& folder, rekey::Key old_key, rekey::Key new_key) {
  KW_TRY_ASSIGN(const std::optional<crypto::SecretBytes> secret, read_exchange_key_file(folder, old_key));
  if (!secret) return {};
  return write_exchange_key_file(folder, new_key, std::span<const std::uint8_t, 32>(secret->data(), 32));
}

// One statement removes the epoch together with both wraps, so an epoch is not left behind without
// them. The row kMetaRekeyEpoch is not part of the pending state and stays.
Status clear_pending_rekey(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("DELETE FROM vault_meta WHERE key IN (?1, ?2, ?3)"));
  KW_TRY(stmt.bind_text(1, sync::kMetaRekeyPendingEpoch));
  KW_TRY(stmt.bind_text(2, sync::kMetaRekeyPendingWrappedNewVaultKey));
  KW_TRY(stmt.bind_text(3, sync::kMetaRekeyPendingRecoveryWrappedVk));
  return stmt.run();
}

// Rebuilds the announcement of a rotation that is stored but not yet adopted. The result is empty
// if no epoch is stored, if it cannot be parsed, or if it is not above the header's: with the
// header at 5, a pending 5 gives nothing. A usable epoch with a missing wrap is an error.
Result<std::optional<records::RekeyCompleteFieldPayload>> pending_rekey_announcement(Vault& vault) {
  using Pending = std::optional<records::RekeyCompleteFieldPayload>;
  KW_TRY_ASSIGN(const std::optional<std::string> epoch_text, meta_text(vault, sync::kMetaRekeyPendingEpoch));
  if (!epoch_text) return Pending{};
  const std::optional<std::uint64_t> epoch = records::legacy_rekey_epoch(*epoch_text);
  if (!epoch || *epoch <= vault.header.rekey_epoch) return Pending{};
  records::RekeyCompleteFieldPayload payload;
  payload.rekey_epoch = *epoch;
  KW_TRY_ASSIGN(payload.wrapped_new_vault_key, meta_blob(vault, sync::kMetaRekeyPendingWrappedNewVaultKey));
  KW_TRY_ASSIGN(payload.recovery_wrapped_vk, meta_blob(vault, sync::kMetaRekeyPendingRecoveryWrappedVk));
  const crypto::SecretBytes current = current_key(vault);
  // Opened only as a test that the wrap belongs to the key this vault holds now. The clear key is
  // not returned; the payload carries the sealed form.
  const auto opened = crypto::open_sealed(key_of(current), payload.wrapped_new_vault_key,
                                          crypto::label_bytes(crypto::kRekeyWrapLabel));
  if (!opened || opened->size() != 32) return Pending{};
  return Pending(std::move(payload));
}

// Records a rotation without carrying it out: header, database contents and key files stay under
// the current key until finish_pending_rekey runs. An epoch equal to the header's is refused as
// well as a lower one.
Status keep_pending_rekey(Vault& vault, const records::RekeyCompleteFieldPayload& pending) {
  if (pending.rekey_epoch <= vault.header.rekey_epoch) {
    return fail(VaultError::invalid_header("pending rekey epoch " + std::to_string(pending.rekey_epoch) +
                                           " is not above the vault's " +
                                           std::to_string(vault.header.rekey_epoch)));
  }
  {
    // Opening the wrap now shows that the current key will be able to adopt it later. The block
    // ends the life of both clear keys before the database work begins.
    const crypto::SecretBytes current = current_key(vault);
    KW_TRY_ASSIGN(const crypto::SecretBytes new_key,
                  crypto::open_sealed(key_of(current), pending.wrapped_new_vault_key,
                                      crypto::label_bytes(crypto::kRekeyWrapLabel)));
    if (new_key.size() != 32) return fail(VaultError::invalid_key_length(32, new_key.size()));
  }
  if (pending.recovery_wrapped_vk.empty()) {
    return fail(VaultError::invalid_header("pending rekey has no recovery wrap"));
  }
  const std::string epoch = std::to_string(pending.rekey_epoch);
  // The four rows are stored together or not at all. A pending epoch without its wraps would make
  // finish_pending_rekey fail at each attempt.
  KW_TRY_ASSIGN(store::Transaction tx,
                store::Transaction::begin(vault.db, store::Transaction::Mode::Immediate));
  KW_TRY(store_meta_text(vault.db, sync::kMetaRekeyEpoch, epoch));
  KW_TRY(store_meta_text(vault.db, sync::kMetaRekeyPendingEpoch, epoch));
  KW_TRY(store_meta_blob(vault.db, sync::kMetaRekeyPendingWrappedNewVaultKey, pending.wrapped_new_vault_key));
  KW_TRY(store_meta_blob(vault.db, sync::kMetaRekeyPendingRecoveryWrappedVk, pending.recovery_wrapped_vk));
  return tx.commit();
}

// Needs the header and vault.key already on the new key, with the replaced key passed in. The new
// key is sealed under the old one, so a device still on the old key can open it.
Status publish_rekey_complete(Vault& vault, rekey::Key old_key) {
  const crypto::SecretBytes new_key = current_key(vault);
  records::RekeyCompleteFieldPayload payload;
  payload.rekey_epoch = vault.header.rekey_epoch;
  KW_TRY_ASSIGN(payload.wrapped_new_vault_key,
                crypto::seal_xchacha(old_key, new_key.span(), crypto::label_bytes(crypto::kRekeyWrapLabel),
                                     *vault.services.random));
  payload.recovery_wrapped_vk = vault.header.recovery_wrapped_vk;

  // The operation and the stored epoch go through the same LocalWrite, ahead of its single commit.
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  const crdt::Hlc stamp = write.stamp();
  KW_TRY(write.append(stamp, records::OpType::RekeyComplete, std::nullopt,
                      records::write_rekey_complete_payload(payload), {}));
  KW_TRY(store_meta_text(write.db(), sync::kMetaRekeyEpoch, std::to_string(vault.header.rekey_epoch)));
  return write.commit();
}

namespace {

// A device that adopts a rotation announces the key as well: a relay push carries only the
// pusher's own operations, so a device that meets this one only through the relay must find
// the new key in this device's own stream, ahead of the first payload sealed under it. Once
// per epoch; the stored epoch is written either way.
// While this device's writes are held (a folder put back from a copy, or this device revoked:
// local_write.h) the announcement waits: vault_meta "rekey_announce_owed" keeps the epoch of
// the key it replaced, and `announce_owed_rekey` makes it once the writes are free again.
Status announce_adopted_key(Vault& vault, rekey::Key old_key, std::uint64_t old_epoch) {
  // The old key must be retired before this runs. The owed note holds only an epoch number, and
  // announce_owed_rekey later looks up the key itself among the retired ones. The check on the log
  // keeps a resumed run from announcing the same epoch twice.
  KW_TRY_ASSIGN(const bool done, announced(vault, vault.header.rekey_epoch));
  if (done) return store_meta_text(vault.db, sync::kMetaRekeyEpoch, std::to_string(vault.header.rekey_epoch));
  if (writes_held(vault)) return store_meta_text(vault.db, kMetaRekeyAnnounceOwed, std::to_string(old_epoch));
  return publish_rekey_complete(vault, old_key);
}

}  // namespace

Result<std::optional<crypto::SecretBytes>> rotate_vault_key(Vault& vault,
                                                            std::span<const std::uint8_t> password,
                                                            std::optional<rekey::Key> recovery_key,
                                                            const rekey::StepHook& after_step,
                                                            RotationNotice notice) {
  // Comes before the first change, so a failure here leaves header, database and files as they
  // were.
  KW_TRY(check_folder_in_place(vault));
  const crypto::SecretBytes old_key = current_key(vault);
  const std::uint64_t old_epoch = vault.header.rekey_epoch;
  RandomSource& random = *vault.services.random;
  // One derivation for the whole rotation: its wraps are all under the same salt and costs.
  records::MasterKeyOfPassword password_key(password);
  KW_TRY_ASSIGN(const rekey::Key master_key, password_key.for_header(vault.header));
  KW_TRY_ASSIGN(std::optional<crypto::SecretBytes> new_recovery,
                rekey::run_rekey(vault.header, vault.header_path(), vault.db, key_of(old_key), master_key,
                                 recovery_key, after_step, random));
  // The new key is read back out of the rewritten header with the password, so vault.key is
  // replaced only once the password is known to open what was stored.
  KW_TRY_ASSIGN(const crypto::SecretBytes new_key, records::unwrap_vault_key(vault.header, password_key));
  replace_key(vault, key_of(new_key));
  KW_TRY(bring_device_files_to(vault.reach(), key_of(old_key), key_of(new_key), random, after_step));
  KW_TRY(retire_vault_key(vault, key_of(old_key), old_epoch));
  // With WhenOtherDevicesKnown and no other active device, no operation is logged and only the new
  // epoch is recorded. With another notice value the rotation is announced regardless.
  bool announce = true;
  if (notice == RotationNotice::WhenOtherDevicesKnown) {
    KW_TRY_ASSIGN(announce, knows_other_active_device(vault));
  }
  if (announce) {
    KW_TRY(publish_rekey_complete(vault, key_of(old_key)));
  } else {
    KW_TRY(store_meta_text(vault.db, sync::kMetaRekeyEpoch, std::to_string(vault.header.rekey_epoch)));
  }
  if (after_step) after_step();
  // The journal goes last because recovery takes both keys from it. Until then a stopped run can
  // be resumed: key files already rewritten are left alone and an epoch already announced is not
  // announced again.
  KW_TRY(rekey::remove_rekey_journal(vault.header_path()));
  return new_recovery;
}

// True means that this call moved the vault to the new key. False means that nothing was pending
// or that the header had already reached the epoch.
Result<bool> finish_pending_rekey(Vault& vault, records::MasterKeyOfPassword& password) {
  KW_TRY_ASSIGN(const std::optional<std::string> epoch_text, meta_text(vault, sync::kMetaRekeyPendingEpoch));
  if (!epoch_text) return false;
  const std::optional<std::uint64_t> epoch = records::legacy_rekey_epoch(*epoch_text);
  if (!epoch) return fail(VaultError::invalid_header("invalid pending rekey epoch: " + *epoch_text));
  // With the header at 5, a pending 5 or 4 is a leftover, for example from a run that stopped
  // after adopting the key but before clearing these rows. Only the rows are removed.
  if (vault.header.rekey_epoch >= *epoch) {
    KW_TRY(clear_pending_rekey(vault));
    return false;
  }
  KW_TRY(check_folder_in_place(vault));
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> wrapped,
                meta_blob(vault, sync::kMetaRekeyPendingWrappedNewVaultKey));
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> recovery_wrapped,
                meta_blob(vault, sync::kMetaRekeyPendingRecoveryWrappedVk));

  const crypto::SecretBytes old_key = current_key(vault);
  // A wrap that was not made for the key this vault holds fails here, before the header or the
  // database is touched.
  KW_TRY_ASSIGN(const crypto::SecretBytes new_key,
                crypto::open_sealed(key_of(old_key), wrapped, crypto::label_bytes(crypto::kRekeyWrapLabel)));
  if (new_key.size() != 32) return fail(VaultError::invalid_key_length(32, new_key.size()));

  RandomSource& random = *vault.services.random;
  const std::uint64_t old_epoch = vault.header.rekey_epoch;
  KW_TRY_ASSIGN(const rekey::Key master_key, password.for_header(vault.header));
  // The header adopts the new epoch and key first, then the database contents are re-encrypted.
  // Both calls need the old key, which is why it was copied out beforehand.
  KW_TRY(rekey::adopt_remote_rekey(vault.header, vault.header_path(), key_of(old_key), master_key, *epoch,
                                   key_of(new_key), recovery_wrapped, random));
  KW_TRY(rekey::finish_reencryption(vault.header, vault.header_path(), vault.db, key_of(old_key),
                                    key_of(new_key), {}, random));
  KW_TRY_ASSIGN(const crypto::SecretBytes unwrapped, records::unwrap_vault_key(vault.header, password));
  replace_key(vault, key_of(unwrapped));
  KW_TRY(bring_device_files_to(vault.reach(), key_of(old_key), key_of(unwrapped), random, {}));
  KW_TRY(retire_vault_key(vault, key_of(old_key), old_epoch));
  KW_TRY(announce_adopted_key(vault, key_of(old_key), old_epoch));
  // Cleared only after the announcement step has succeeded. If the run stops between this and the
  // journal's removal, the journal still leads to the remaining steps.
  KW_TRY(clear_pending_rekey(vault));
  KW_TRY(rekey::remove_rekey_journal(vault.header_path()));
  return true;
}

// Works on the folder and header alone, before there is a Vault to pass around. It brings the
// database and key files to the new key and returns the rotation's keys for
// complete_interrupted_rotation; an empty result means there is no rotation to recover.
Result<std::optional<rekey::RotationKeys>> recover_interrupted_rotation(const std::filesystem::path& folder,
                                                                        records::VaultHeader& header,
                                                                        const rekey::OpeningSecret& secret,
                                                                        const VaultServices& services) {
  const std::filesystem::path header_path = folder / records::kVaultHeaderFileName;
  KW_TRY_ASSIGN(std::optional<rekey::RotationKeys> keys,
                rekey::recover_rotation_keys(header, header_path, secret, *services.random));
  if (!keys) return keys;
  const rekey::Key old_key = key_of(keys->old_key);
  const rekey::Key new_key = key_of(keys->new_key);
  if (header.rekey_in_progress) {
    // Before the swap the database is under the old key, unless the re-key of the last phase
    // already ran.
    auto db = store::open_vault_db(folder / kVaultDbFileName, old_key);
    // Only a wrong-key error leads to the second try. Other failures, such as a file that cannot
    // be opened, are returned as they are.
    if (!db && wrong_key(db.error())) db = store::open_vault_db(folder / kVaultDbFileName, new_key);
    if (!db) return fail(db.error());
    KW_TRY(rekey::finish_reencryption(header, header_path, *db, old_key, new_key, {}, *services.random));
  }
  // Runs even when the header no longer marks a rotation in progress, since the stop may have come
  // after the database was done but before both key files were.
  KW_TRY(bring_device_files_to(folder, old_key, new_key, *services.random, {}));
  return keys;
}

// The second half of recovery, for the steps that need an open vault. The old epoch comes from the
// journal because the header may already carry the new one, and the retired row has to bear the
// number of the key it holds.
Status complete_interrupted_rotation(Vault& vault, const rekey::RotationKeys& keys) {
  KW_TRY(retire_vault_key(vault, key_of(keys.old_key), keys.journal.from_epoch));
  if (keys.journal.origin == static_cast<std::uint8_t>(rekey::RekeyOrigin::Local)) {
    KW_TRY_ASSIGN(const bool done, announced(vault, keys.journal.to_epoch));
    // The announcement cannot be logged while writes are held, so the old epoch is noted instead.
    // The old key was retired above, which lets announce_owed_rekey find it by that number.
    if (!done && writes_held(vault)) {
      KW_TRY(store_meta_text(vault.db, kMetaRekeyAnnounceOwed, std::to_string(keys.journal.from_epoch)));
    } else if (!done) {
      KW_TRY(publish_rekey_complete(vault, key_of(keys.old_key)));
    }
  } else {
    KW_TRY(announce_adopted_key(vault, key_of(keys.old_key), keys.journal.from_epoch));
  }
  return rekey::remove_rekey_journal(vault.header_path());
}

Status announce_owed_rekey(Vault& vault) {
  // Returns with the note still in place, so a later call can make the announcement.
  if (writes_held(vault)) return {};
  KW_TRY_ASSIGN(const std::optional<std::string> owed, meta_text(vault, kMetaRekeyAnnounceOwed));
  if (!owed) return {};
  const std::optional<std::uint64_t> old_epoch = records::legacy_rekey_epoch(*owed);
  KW_TRY_ASSIGN(const bool done, announced(vault, vault.header.rekey_epoch));
  if (old_epoch && !done) {
    KW_TRY_ASSIGN(const std::vector<RetiredVaultKey> retired, retired_vault_keys(vault));
    // The note names the replaced key: an owed 4 with the header at 5 picks the retired key of
    // epoch 4 and wraps the current key under it.
    for (const RetiredVaultKey& key : retired) {
      if (key.epoch != *old_epoch) continue;
      KW_TRY(publish_rekey_complete(vault, key_of(key.key)));
      break;
    }
  }
  // The note is erased after publishing, not before. If the run stops in between, the next call
  // finds the epoch already announced and only removes the note.
  KW_TRY_ASSIGN(store::Statement erase, vault.db.prepare("DELETE FROM vault_meta WHERE key = ?1"));
  KW_TRY(erase.bind_text(1, kMetaRekeyAnnounceOwed));
  return erase.run();
}

}  // namespace kitewharf::vault
