#include "core/vault/rotation.h"

#include <string>
#include <utility>

#include "core/crypto/labels.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/vault/device_keys.h"
#include "core/vault/header.h"
#include "core/vault/local_write.h"
#include "core/vault/settings.h"

namespace kitewharf::vault {
namespace {

rekey::Key key_of(const crypto::SecretBytes& bytes) { return rekey::Key(bytes.data(), 32); }

bool wrong_key(const VaultError& error) { return error.kind() == VaultError::Kind::WrongPasswordOrTampered; }

// device.key and device.exchange.key under `new_key`; a file still under `old_key` (the
// rotation stopped before it was rewritten) is rewritten, one already under the new key is
// left alone.
Status bring_device_files_to(const std::filesystem::path& folder, rekey::Key old_key, rekey::Key new_key,
                             RandomSource& random, const rekey::StepHook& after_step) {
  if (auto current = read_device_key_file(folder, new_key); !current) {
    if (!wrong_key(current.error())) return fail(current.error());
    KW_TRY_ASSIGN(const crypto::SigningKey signing_key, read_device_key_file(folder, old_key));
    KW_TRY(write_device_key_file(folder, new_key, signing_key, random));
  }
  if (after_step) after_step();
  if (auto current = read_exchange_key_file(folder, new_key); !current) {
    if (!wrong_key(current.error())) return fail(current.error());
    KW_TRY(reseal_exchange_key_file(folder, old_key, new_key));
  }
  if (after_step) after_step();
  return {};
}

// The current key of the vault, unmasked for one step.
crypto::SecretBytes current_key(const Vault& vault) {
  crypto::SecretArray<32> clear;
  crypto::unmask_vault_key(vault.key, clear.span());
  return crypto::SecretBytes::from(clear.span());
}

void replace_key(Vault& vault, rekey::Key new_key) {
  vault.key = crypto::protect_vault_key(new_key, *vault.services.random);
}

// Whether this device already announced the rotation to `epoch` (a RekeyComplete of its own
// carrying that epoch).
Result<bool> announced(Vault& vault, std::uint64_t epoch) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT field_key FROM op_log WHERE device_id = ?1 AND op_type = ?2"));
  KW_TRY(stmt.bind_text(1, vault.device_id.to_string()));
  KW_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(records::OpType::RekeyComplete)));
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return false;
    if (stmt.column_type(0) != SQLITE_TEXT) continue;
    const auto payload = records::read_rekey_complete_payload(stmt.column_text(0));
    if (payload && payload->rekey_epoch == epoch) return true;
  }
}

Result<std::optional<std::string>> meta_text(Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt,
                vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::nullopt;
  return stmt.column_text(0);
}

Result<std::vector<std::uint8_t>> meta_blob(Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("SELECT value FROM vault_meta WHERE key = ?1"));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return fail(VaultError::database(SQLITE_NOTFOUND, std::string(key) + ": no row"));
  if (stmt.column_type(0) != SQLITE_BLOB) {
    return fail(VaultError::database(SQLITE_MISMATCH, std::string(key) + ": not a blob"));
  }
  return stmt.column_blob(0);
}

}  // namespace

Status reseal_exchange_key_file(const std::filesystem::path& folder, rekey::Key old_key, rekey::Key new_key) {
  KW_TRY_ASSIGN(const std::optional<crypto::SecretBytes> secret, read_exchange_key_file(folder, old_key));
  if (!secret) return {};
  return write_exchange_key_file(folder, new_key, std::span<const std::uint8_t, 32>(secret->data(), 32));
}

Status clear_pending_rekey(Vault& vault) {
  KW_TRY_ASSIGN(store::Statement stmt, vault.db.prepare("DELETE FROM vault_meta WHERE key IN (?1, ?2, ?3)"));
  KW_TRY(stmt.bind_text(1, kMetaRekeyPendingEpoch));
  KW_TRY(stmt.bind_text(2, kMetaRekeyPendingWrappedNewVaultKey));
  KW_TRY(stmt.bind_text(3, kMetaRekeyPendingRecoveryWrappedVk));
  return stmt.run();
}

Status publish_rekey_complete(Vault& vault, rekey::Key old_key) {
  const crypto::SecretBytes new_key = current_key(vault);
  records::RekeyCompleteFieldPayload payload;
  payload.rekey_epoch = vault.header.rekey_epoch;
  KW_TRY_ASSIGN(payload.wrapped_new_vault_key,
                crypto::seal_xchacha(old_key, new_key.span(), crypto::label_bytes(crypto::kRekeyWrapLabel),
                                     *vault.services.random));
  payload.recovery_wrapped_vk = vault.header.recovery_wrapped_vk;

  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  const crdt::Hlc stamp = write.stamp();
  KW_TRY(write.append(stamp, records::OpType::RekeyComplete, std::nullopt,
                      records::write_rekey_complete_payload(payload), {}));
  KW_TRY(store_meta_text(write.db(), kMetaRekeyEpoch, std::to_string(vault.header.rekey_epoch)));
  return write.commit();
}

Result<std::optional<crypto::SecretBytes>> rotate_vault_key(Vault& vault,
                                                            std::span<const std::uint8_t> password,
                                                            std::optional<rekey::Key> recovery_key,
                                                            const rekey::StepHook& after_step) {
  const crypto::SecretBytes old_key = current_key(vault);
  RandomSource& random = *vault.services.random;
  KW_TRY_ASSIGN(std::optional<crypto::SecretBytes> new_recovery,
                rekey::run_rekey(vault.header, vault.header_path(), vault.db, key_of(old_key), password,
                                 recovery_key, after_step, random));
  KW_TRY_ASSIGN(const crypto::SecretBytes new_key, unwrap_vault_key(vault.header, password));
  replace_key(vault, key_of(new_key));
  KW_TRY(bring_device_files_to(vault.folder, key_of(old_key), key_of(new_key), random, after_step));
  KW_TRY(publish_rekey_complete(vault, key_of(old_key)));
  if (after_step) after_step();
  KW_TRY(rekey::remove_rekey_journal(vault.header_path()));
  return new_recovery;
}

Result<bool> finish_pending_rekey(Vault& vault, std::span<const std::uint8_t> password) {
  KW_TRY_ASSIGN(const std::optional<std::string> epoch_text, meta_text(vault, kMetaRekeyPendingEpoch));
  if (!epoch_text) return false;
  const std::optional<std::uint64_t> epoch = records::legacy_rekey_epoch(*epoch_text);
  if (!epoch) return fail(VaultError::invalid_header("invalid pending rekey epoch: " + *epoch_text));
  if (vault.header.rekey_epoch >= *epoch) {
    KW_TRY(clear_pending_rekey(vault));
    return false;
  }
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> wrapped,
                meta_blob(vault, kMetaRekeyPendingWrappedNewVaultKey));
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> recovery_wrapped,
                meta_blob(vault, kMetaRekeyPendingRecoveryWrappedVk));

  const crypto::SecretBytes old_key = current_key(vault);
  KW_TRY_ASSIGN(const crypto::SecretBytes new_key,
                crypto::open_sealed(key_of(old_key), wrapped, crypto::label_bytes(crypto::kRekeyWrapLabel)));
  if (new_key.size() != 32) return fail(VaultError::invalid_key_length(32, new_key.size()));

  RandomSource& random = *vault.services.random;
  KW_TRY(rekey::adopt_remote_rekey(vault.header, vault.header_path(), key_of(old_key), password, *epoch,
                                   key_of(new_key), recovery_wrapped, random));
  KW_TRY(rekey::finish_reencryption(vault.header, vault.header_path(), vault.db, key_of(old_key),
                                    key_of(new_key), {}, random));
  KW_TRY_ASSIGN(const crypto::SecretBytes unwrapped, unwrap_vault_key(vault.header, password));
  replace_key(vault, key_of(unwrapped));
  KW_TRY(bring_device_files_to(vault.folder, key_of(old_key), key_of(unwrapped), random, {}));
  KW_TRY(store_meta_text(vault.db, kMetaRekeyEpoch, std::to_string(*epoch)));
  KW_TRY(clear_pending_rekey(vault));
  KW_TRY(rekey::remove_rekey_journal(vault.header_path()));
  return true;
}

Result<std::optional<rekey::RotationKeys>> recover_interrupted_rotation(const std::filesystem::path& folder,
                                                                        VaultHeader& header,
                                                                        const rekey::OpeningSecret& secret,
                                                                        const VaultServices& services) {
  const std::filesystem::path header_path = folder / kVaultHeaderFileName;
  KW_TRY_ASSIGN(std::optional<rekey::RotationKeys> keys,
                rekey::recover_rotation_keys(header, header_path, secret, *services.random));
  if (!keys) return keys;
  const rekey::Key old_key = key_of(keys->old_key);
  const rekey::Key new_key = key_of(keys->new_key);
  if (header.rekey_in_progress) {
    // Before the swap the database is under the old key, unless the re-key of the last phase
    // already ran.
    auto db = store::open_vault_db(folder / kVaultDbFileName, old_key);
    if (!db && wrong_key(db.error())) db = store::open_vault_db(folder / kVaultDbFileName, new_key);
    if (!db) return fail(db.error());
    KW_TRY(rekey::finish_reencryption(header, header_path, *db, old_key, new_key, {}, *services.random));
  }
  KW_TRY(bring_device_files_to(folder, old_key, new_key, *services.random, {}));
  return keys;
}

Status complete_interrupted_rotation(Vault& vault, const rekey::RotationKeys& keys) {
  if (keys.journal.origin == static_cast<std::uint8_t>(rekey::RekeyOrigin::Local)) {
    KW_TRY_ASSIGN(const bool done, announced(vault, keys.journal.to_epoch));
    if (!done) KW_TRY(publish_rekey_complete(vault, key_of(keys.old_key)));
  } else {
    KW_TRY(store_meta_text(vault.db, kMetaRekeyEpoch, std::to_string(keys.journal.to_epoch)));
  }
  return rekey::remove_rekey_journal(vault.header_path());
}

}  // namespace kitewharf::vault
