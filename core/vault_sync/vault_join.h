#pragma once
// The joining device's own vault folder, made from the host's pairing bundle:
// `join_vault_from_bundle`. The caller (the pairing join commands) has checked the bundle
// against the pending join, opened the vault key and the retired keys, and checked the new
// master password.
//
// Steps, the first failure ending the join with its text:
//   1. the folder build begun (core/vault/folder_build.h): a folder that holds a vault file
//      gives "Join target already contains a vault. Use a clean directory."; a folder that
//      cannot be made "Cannot create join target directory {path}: {system text}";
//   2. the bundle's pending re-key read ("invalid pending rekey in bundle: "), its header
//      decoded ("invalid header in bundle: "), whose vault id must be the bundle's;
//   3. this device's header: the host's vault id, version, re-key epoch and recovery wrap, the
//      new device id, a fresh salt, the given costs, the vault key sealed under the new master
//      key ("failed to derive master key: ", "failed to encrypt vault key for new device: ");
//   4. the folder by the one recipe of a device's new folder (core/vault/device_folder.h): no
//      first operation of its own; the host's snapshot decoded, verified and applied after the
//      device row ("invalid snapshot in bundle: ", "snapshot verify failed: ", "snapshot apply
//      failed: "); the staged folder opened with the password ("Failed to open joined vault: ");
//      there the snapshot's version vector as the sync floor and the join base, the host's log,
//      the retired keys, a pending re-key, the relay URL (a refused one is skipped) and a first
//      checkpoint (a failure of it is skipped); then placed ("Failed to place joined vault: ",
//      or the clean-directory text when another build placed its vault first).
// Whatever fails leaves the folder as it was before the join.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/common/uuid.h"
#include "core/crypto/kdf.h"
#include "core/crypto/sign.h"
#include "core/records/pairing_bundle.h"
#include "core/vault/folder_build.h"
#include "core/vault/rotation.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

struct JoinedVault {
  vault::Vault vault;
  std::string vault_id;
  std::string device_id;
  std::uint64_t entries_synced = 0;
  // Clears the staging folder when finished or dropped (core/vault/folder_build.h).
  vault::VaultFolderBuild placed;
};

// What a join is made of besides the bundle.
struct JoinIdentity {
  std::span<const std::uint8_t, 32> vault_key;
  Uuid device_id;
  const crypto::SigningKey& signing_key;
  std::span<const std::uint8_t, 32> exchange_public_key;
  std::span<const std::uint8_t, 32> exchange_secret;
  std::int64_t last_seen_ms = 0;  // the device row's, epoch milliseconds
};

[[nodiscard]] tl::expected<JoinedVault, std::string> join_vault_from_bundle(
    const std::filesystem::path& folder, const std::string& relay_url, std::span<const std::uint8_t> password,
    records::PairingBundle bundle, const JoinIdentity& identity, const crypto::KdfParams& kdf,
    const vault::VaultServices& services, std::span<const vault::RetiredVaultKey> retired_keys = {});

}  // namespace kitewharf::vault_sync
