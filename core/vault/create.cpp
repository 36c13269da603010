#include "core/vault/create.h"

#include <system_error>
#include <utility>

#include "core/crdt/hlc.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/sign.h"
#include "core/records/header.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/sync/signed_op.h"
#include "core/vault/device_keys.h"
#include "core/vault/folder_build.h"
#include "core/vault/open.h"

namespace kitewharf::vault {
namespace {

Status insert_first_device(store::Database& db, const Uuid& device_id,
                           std::span<const std::uint8_t> exchange_key,
                           std::span<const std::uint8_t> signing_key, std::int64_t now_ms) {
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) "
                           "VALUES (?1, ?2, ?3, ?4, 0)"));
  KW_TRY(stmt.bind_text(1, device_id.to_string()));
  KW_TRY(stmt.bind_blob(2, exchange_key));
  KW_TRY(stmt.bind_blob(3, signing_key));
  KW_TRY(stmt.bind_int64(4, now_ms));
  return stmt.run();
}

}  // namespace

Result<CreatedVault> init_vault(const std::filesystem::path& folder, std::span<const std::uint8_t> password,
                                const crypto::KdfParams& params, const VaultServices& services,
                                const BeforePlace& before_place) {
  if (password.size() < records::kMinPasswordBytes)
    return fail(VaultError::password_too_short(records::kMinPasswordBytes));

  KW_TRY_ASSIGN(VaultFolderBuild build,
                VaultFolderBuild::begin(folder, "create target already contains an existing vault"));
  const std::filesystem::path& staging = build.staging();

  KW_TRY_ASSIGN(records::CreatedVaultHeader created,
                records::create_vault_header(password, params, *services.random));
  const auto vault_key = std::span<const std::uint8_t, 32>(created.vault_key.data(), 32);
  KW_TRY(records::write_vault_header(created.header, staging / records::kVaultHeaderFileName));
  {
    KW_TRY_ASSIGN(store::Database db, store::open_vault_db(staging / kVaultDbFileName, vault_key));

    const crypto::SigningKey signing_key = crypto::generate_signing_key(*services.random);
    const crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair(*services.random);
    KW_TRY(write_device_key_file(staging, vault_key, signing_key, *services.random));
    KW_TRY(write_exchange_key_file(
        staging, vault_key, std::span<const std::uint8_t, 32>(exchange.secret.data(), 32), *services.random));

    const Uuid device_id = created.header.device_id;
    KW_TRY(insert_first_device(db, device_id, exchange.public_key, signing_key.public_key(),
                               services.clock->now_ms()));

    const crdt::Hlc stamp = crdt::hlc_now(*services.clock, device_id);
    KW_TRY_ASSIGN(const records::Operation first,
                  sync::sign_operation(device_id, 1, stamp, records::OpType::DeviceAuth, std::nullopt,
                                       std::nullopt, {}, signing_key, *services.random));
    KW_TRY(sync::append_op_log(db, first));
  }  // the staging connection is closed before the folder moves
  if (before_place) {
    KW_TRY_ASSIGN(Vault staged, open_vault_with_key(staging, vault_key, services));
    KW_TRY(before_place(staged));
  }

  KW_TRY(build.commit());
  auto opened = open_vault_with_key(build.target(), vault_key, services);
  if (!opened) {
    build.discard();
    return fail(opened.error());
  }
  return CreatedVault{std::move(*opened), std::move(created.recovery_key), std::move(build)};
}

}  // namespace kitewharf::vault
