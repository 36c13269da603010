#pragma once
// Test support only (never linked into vault-core): vault folders (in a
// kitewharf::testing::TempDir) and a second device of the same vault.
//
// `make_second_device` stands in for the join: the first device authorizes a new device's
// keys (authorize_device_via_pairing), then the new folder gets the vault's header with the
// new device id (the vault key re-wrapped for it under the same password), a copy of the
// first device's vault.db as it is at that moment, and the new device's sealed key files.
// Both folders then hold one vault with two known devices.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/clock.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/sign.h"
#include "core/records/header.h"
#include "core/vault/create.h"
#include "core/vault/device_keys.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/cheap_kdf.h"

namespace kitewharf::vault::testing {

inline constexpr std::string_view kFixturePassword = "correct horse battery";

inline std::span<const std::uint8_t> fixture_password() {
  return {reinterpret_cast<const std::uint8_t*>(kFixturePassword.data()), kFixturePassword.size()};
}

// The fixture password's master key for `header`'s salt and costs.
inline std::array<std::uint8_t, 32> fixture_master_key(const records::VaultHeader& header) {
  std::array<std::uint8_t, 32> key{};
  records::MasterKeyOfPassword password(fixture_password());
  auto derived = password.for_header(header);
  if (!derived) {
    ADD_FAILURE() << "master key: " << format_vault_error(derived.error());
    std::abort();
  }
  std::copy(derived->begin(), derived->end(), key.begin());
  return key;
}

// A new vault in `folder` with cheap key-derivation costs.
// The services of devices that share one manual clock (wall and monotonic time alike), one
// random source and one diagnostics stream, as tests of several devices in step use them.
template <class OneClock>
VaultServices one_clock_services(OneClock& clock, RandomSource& random, std::ostream& diagnostics) {
  VaultServices s;
  s.clock = &clock;
  s.monotonic = &clock;
  s.random = &random;
  s.diagnostics = &diagnostics;
  return s;
}

inline Vault make_vault(const std::filesystem::path& folder, const VaultServices& services = {}) {
  auto created = init_vault(folder, fixture_password(), cheap_kdf_params(), services);
  if (!created) {
    ADD_FAILURE() << "init_vault: " << format_vault_error(created.error());
    std::abort();
  }
  return std::move(created->vault);
}

inline std::array<std::uint8_t, 32> clear_vault_key(const Vault& vault) {
  std::array<std::uint8_t, 32> key{};
  crypto::unmask_vault_key(vault.key, key);
  return key;
}

// Stops the test at a fixture step that failed: nothing after it could be meaningful.
[[noreturn]] inline void fixture_step_failed(const char* step, const VaultError& error) {
  ADD_FAILURE() << step << ": " << format_vault_error(error);
  std::abort();
}

// A new device's id and keys, drawn from `random` (so a seeded source makes the same devices
// in every run, and a failing seed of a randomized test can be replayed) and authorized by
// `host` as a pairing does.
struct NewDeviceKeys {
  Uuid device_id;
  crypto::SigningKey signing_key;
  crypto::ExchangeKeypair exchange;
};
inline NewDeviceKeys authorize_new_device(Vault& host, RandomSource& random) {
  NewDeviceKeys keys{Uuid::random_v4(random), crypto::generate_signing_key(random),
                     crypto::generate_exchange_keypair(random)};
  if (auto ok = authorize_device_via_pairing(host, keys.device_id, keys.exchange.public_key,
                                             keys.signing_key.public_key());
      !ok) {
    fixture_step_failed("authorize_device_via_pairing", ok.error());
  }
  return keys;
}

// `folder`'s header: `host`'s with the new device's id, the vault key re-wrapped for it under
// the fixture password.
inline void write_new_device_header(const Vault& host, const NewDeviceKeys& keys,
                                    const std::filesystem::path& folder, RandomSource& random) {
  std::filesystem::create_directories(folder);
  records::VaultHeader header = host.header;
  header.device_id = keys.device_id;
  if (auto ok = records::rewrap_vault_key(header, folder / records::kVaultHeaderFileName, host.key,
                                          fixture_password(), random);
      !ok) {
    fixture_step_failed("rewrap_vault_key", ok.error());
  }
}

// The new device's sealed signing and exchange key files in `folder`.
inline void write_new_device_key_files(const NewDeviceKeys& keys, const std::filesystem::path& folder,
                                       const std::array<std::uint8_t, 32>& vault_key, RandomSource& random) {
  if (auto ok = write_device_key_file(folder, vault_key, keys.signing_key, random); !ok)
    fixture_step_failed("write_device_key_file", ok.error());
  const std::span<const std::uint8_t, 32> secret(keys.exchange.secret.data(), 32);
  if (auto ok = write_exchange_key_file(folder, vault_key, secret, random); !ok)
    fixture_step_failed("write_exchange_key_file", ok.error());
}

inline Vault open_fixture_vault(const std::filesystem::path& folder, const VaultServices& services) {
  auto opened = open_vault(folder, fixture_password(), services);
  if (!opened) fixture_step_failed("open_vault", opened.error());
  return std::move(*opened);
}

// The second device of `first`'s vault, in `folder` (see the top of the file).
inline Vault make_second_device(Vault& first, const std::filesystem::path& folder,
                                const VaultServices& services = {}) {
  RandomSource& random = *services.random;
  const NewDeviceKeys keys = authorize_new_device(first, random);
  write_new_device_header(first, keys, folder, random);
  std::filesystem::copy_file(first.db_path(), folder / kVaultDbFileName);
  write_new_device_key_files(keys, folder, clear_vault_key(first), random);
  return open_fixture_vault(folder, services);
}

// Adds `count` entries titled "entry 0", "entry 1", ... with random ids: one Create operation
// each, the same rows `add_entry` stores, but all in one transaction (a fill of thousands of
// entries then costs one commit instead of one per entry). Returns the ids; an error stores
// nothing.
inline Result<std::vector<Uuid>> add_titled_entries(Vault& vault, std::size_t count) {
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  std::vector<Uuid> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string title = "entry " + std::to_string(i);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(title.data()),
                                              title.size());
    records::EntryContent content;
    content.fields.insert_or_assign("title",
                                    records::LwwField{crypto::SecretBytes::from(bytes), write.stamp()});
    ids.push_back(Uuid::random_v4(*vault.services.random));
    KW_TRY(insert_entry_within(vault, write, ids.back(), content));
  }
  KW_TRY(write.commit());
  return ids;
}

}  // namespace kitewharf::vault::testing
