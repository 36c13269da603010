#include "core/vault/vault.h"

#include <iostream>

#include "core/vault/device_keys.h"

namespace kitewharf::vault {

std::ostream& diagnostics_of(const VaultServices& services) {
  return services.diagnostics != nullptr ? *services.diagnostics : std::cerr;
}

Vault::Vault(crypto::ProtectedKey key_in, records::VaultHeader header_in, std::filesystem::path folder_in,
             store::Database db_in, crypto::SigningKey signing_key_in, const VaultServices& services_in)
    : key(std::move(key_in)),
      header(std::move(header_in)),
      folder(std::move(folder_in)),
      inactivity_timeout(std::chrono::nanoseconds(kDefaultInactivityTimeout)),
      db(std::move(db_in)),
      signing_key(std::move(signing_key_in)),
      device_id(header.device_id),
      clock(crdt::hlc_now(*services_in.clock, header.device_id)),
      last_activity(services_in.monotonic->now()),
      services(services_in) {}

std::filesystem::path Vault::device_key_path() const { return folder / kDeviceKeyFileName; }

std::filesystem::path Vault::exchange_key_path() const { return folder / kExchangeKeyFileName; }

Status check_auto_lock(const Vault& vault) {
  if (!vault.inactivity_timeout) return {};
  const auto elapsed = vault.services.monotonic->now() - vault.last_activity;
  if (elapsed > *vault.inactivity_timeout) return fail(VaultError::auto_locked());
  return {};
}

}  // namespace kitewharf::vault
