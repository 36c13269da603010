#pragma once
// Creating a new vault in a folder: `init_vault`.
//
// Steps:
//   1. a password of fewer than 8 bytes: PasswordTooShort(8), nothing created;
//   2. the new vault is built aside and moved into place as the last step
//      (`VaultFolderBuild`, folder_build.h): an empty path is Io; leftovers of an interrupted
//      create or restore of the same folder are taken away; a folder that already holds
//      vault.header, vault.db, device.key or device.exchange.key gives InvalidHeader "create
//      target already contains an existing vault" before anything is written (other files do
//      not matter); missing parents are made (Io on failure);
//   3. the folder by the one recipe of a device's new vault folder (device_folder.h), in the
//      private (0700) staging folder, reached only through the build's descriptor: a new
//      header (new vault and device ids, salt, vault key, recovery key) written to
//      vault.header; vault.db created with the whole schema; a new Ed25519 signing key and
//      X25519 key pair, sealed into device.key and device.exchange.key (crash-safe writes);
//      the first device row (this device, both public keys, last_seen = now, not revoked);
//      the first operation: DeviceAuth, seq 1, stamp hlc_now, no entry id, no field key, an
//      empty delta, signed with the new key and appended to op_log (a separate statement from
//      the device row, not one transaction); the mark that the new recovery key was never
//      shown (unshown_recovery_key.h), which the caller takes away once its answer showed
//      the key (until then an unlock replaces the key); the staged vault opened with its key (open.h):
//      clock from its op log, last sequence number 1, inactivity 300 s;
//   4. `before_place`, when given, on that vault (its error fails the create, which then
//      places nothing);
//   5. the vault placed (`VaultFolderBuild::commit`: never over another vault or a file of the
//      user's; a build that lost the race for the folder fails with InvalidHeader "create
//      target already contains an existing vault"; one whose staging folder another process
//      took away fails with Io `build_folder_taken()`). The vault keeps its connection, which
//      reaches the placed database: nothing is opened again, and nothing writes after the
//      commit, so that the caller can answer right after it. The returned `placed` build
//      clears its staging folder when it is finished or dropped, which a command does after it
//      answered.
// Any failure returns its error and leaves the folder as it was: a process killed at any
// step leaves either no vault or a whole one, and never a folder a later `init_vault`
// refuses without a vault in it. A new folder is the owner's alone (0700); an existing
// folder is filled, never replaced, and keeps its own mode and attributes.
//
// Secrets: the returned recovery key is to be shown once (as recovery words) and then
// dropped; the clear vault key and the exchange secret are wiped on every path.
// Runs Argon2id with the given costs on the calling thread; new vaults use
// KdfParams::defaults().

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/common/vault_error.h"
#include "core/crypto/kdf.h"
#include "core/crypto/secret.h"
#include "core/vault/folder_build.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

struct CreatedVault {
  Vault vault;
  crypto::SecretBytes recovery_key;  // 32 bytes
  // The placed folder: `placed.finish()` (or dropping it) clears the staging folder, to be done
  // once the recovery key was answered; `placed.discard()` takes the new vault away again (after
  // the vault is dropped), for a caller whose later step fails before the key was shown.
  VaultFolderBuild placed;
};

[[nodiscard]] Result<CreatedVault> init_vault(const std::filesystem::path& folder,
                                              std::span<const std::uint8_t> password,
                                              const crypto::KdfParams& params,
                                              const VaultServices& services = {},
                                              const BeforePlace& before_place = {});

}  // namespace kitewharf::vault
