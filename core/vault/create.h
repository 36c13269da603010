#pragma once
// Creating a new vault in a folder: `init_vault`.
//
// Steps:
//   1. a password of fewer than 8 bytes: PasswordTooShort(8), nothing created;
//   2. create the folder and missing parents (Io on failure);
//   3. a folder that already holds vault.header or vault.db: InvalidHeader "create target
//      already contains an existing vault" (other files do not matter);
//   4. a new header (new vault and device ids, salt, vault key, recovery key) written to
//      vault.header;
//   5. vault.db created with the whole schema;
//   6. a new Ed25519 signing key and X25519 key pair, sealed into device.key and
//      device.exchange.key (crash-safe writes);
//   7. the first device row (this device, both public keys, last_seen = now, not revoked);
//   8. the first operation: DeviceAuth, seq 1, stamp hlc_now, no entry id, no field key, an
//      empty delta, signed with the new key and appended to op_log (a separate statement
//      from the device row, not one transaction);
//   9. the opened Vault (clock = that stamp, last sequence number 1, inactivity 300 s).
// A failure after step 4 returns its error and leaves what was already written; a later
// `init_vault` on that folder is refused by step 3.
//
// Secrets: the returned recovery key is to be shown once (as recovery words) and then
// dropped; the clear vault key and the exchange secret are wiped on every path.
// Runs Argon2id with the given costs on the calling thread; new vaults use
// KdfParams::defaults().

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/vault/kdf.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

struct CreatedVault {
  Vault vault;
  crypto::SecretBytes recovery_key;  // 32 bytes
};

[[nodiscard]] Result<CreatedVault> init_vault(const std::filesystem::path& folder,
                                              std::span<const std::uint8_t> password, const KdfParams& params,
                                              const VaultServices& services = {});

}  // namespace kitewharf::vault
