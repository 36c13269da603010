/*
 * Gathers what a first device needs and hands it to the shared folder recipe. The password is
 * checked first, then the target folder is claimed for a build, and only then are the header and
 * both key pairs generated; `build_device_folder` takes over the build and returns the opened
 * vault with the placed folder.
 */
#include "core/vault/create.h"

#include <utility>

#include "core/crypto/sign.h"
#include "core/records/header.h"
#include "core/vault/device_folder.h"
#include "core/vault/folder_build.h"

namespace kitewharf::vault {

Result<CreatedVault> init_vault(const std::filesystem::path& folder, std::span<const std::uint8_t> password,
                                const crypto::KdfParams& params, const VaultServices& services,
                                const BeforePlace& before_place) {
  // The length counts bytes, not characters: four two-byte UTF-8 letters already make 8.
  if (password.size() < records::kMinPasswordBytes)
    return fail(VaultError::password_too_short(records::kMinPasswordBytes));

  KW_TRY_ASSIGN(VaultFolderBuild build,
                VaultFolderBuild::begin(folder, "create target already contains an existing vault"));
  KW_TRY_ASSIGN(records::CreatedVaultHeader created,
                records::create_vault_header(password, params, *services.random));
  const crypto::SigningKey signing_key = crypto::generate_signing_key(*services.random);
  const crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair(*services.random);
  // The vault key and exchange secret are passed as spans, so `created` and `exchange` must
  // outlive the build call.
  const DeviceFolderRecipe recipe{
      .header = created.header,
      .vault_key = std::span<const std::uint8_t, 32>(created.vault_key.data(), 32),
      .signing_key = signing_key,
      .exchange_public_key = exchange.public_key,
      .exchange_secret = std::span<const std::uint8_t, 32>(exchange.secret.data(), 32),
      .last_seen_ms = services.clock->now_ms(),
      .recovery_key_unshown = true,
      .before_place = before_place,
  };
  auto placed = build_device_folder(std::move(build), recipe, services);
  if (!placed) return fail(std::move(placed.error().error));
  return CreatedVault{std::move(placed->vault), std::move(created.recovery_key), std::move(placed->placed)};
}

}  // namespace kitewharf::vault
