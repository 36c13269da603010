#pragma once
// A device's new vault folder: the one recipe by which a create (create.h), a restore
// (core/vault_sync/vault_backup.h) and a join (core/vault_sync/vault_join.h) make the folder
// of this device, so that each of them writes, opens and places it the same way.
//
// `build_device_folder(build, recipe)`, on a begun `VaultFolderBuild` (folder_build.h), in
// this order, every write reaching the staging folder only through the build's descriptor:
//   1. the header written as given (its device id is the new device's);
//   2. vault.db created with the whole schema under the vault key;
//   3. device.key and device.exchange.key sealed under the vault key;
//   4. this device's row (store/device_rows.h; "INSERT OR REPLACE" for a restore);
//   5. `fill`, on the same connection (a backup's rows, a host's snapshot); then, with
//      `recovery_key_unshown`, the mark of a vault whose recovery key the caller has yet to
//      show (unshown_recovery_key.h), so that it is placed with the vault;
//   6. with `first_operation`: the signed DeviceAuth operation with sequence number 1, stamp
//      `hlc_now` (a separate statement from the row, not one transaction);
//   7. that connection closed; the staged vault opened (with the password when one is given,
//      the road of an unlock, else with the key) through a descriptor of its own;
//   8. `on_staged`, then `before_place`, on that vault;
//   9. the build committed; the vault keeps its connection and its held folder, which from
//      then on are the placed ones (a vault linked into an existing folder holds the target
//      folder and gets a connection to the placed database through it just before its header
//      arrives), and its folder's name becomes the target; every later read and write of the
//      vault goes through that held folder (vault.h), never through the target's name.
// Nothing but memory work follows the commit, so that the caller can answer right after it.
// A failure returns the step it came from with its error; the build is dropped with it, which
// takes away the staging folder (and, after a commit, nothing: the commit is the last step).
// Secrets: the vault key, the signing key and the exchange secret stay the caller's.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "core/common/atomic_file.h"
#include "core/common/vault_error.h"
#include "core/crypto/sign.h"
#include "core/records/header.h"
#include "core/store/db.h"
#include "core/store/device_rows.h"
#include "core/vault/folder_build.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

enum class FolderStep : std::uint8_t {
  Header,
  Database,
  DeviceKey,
  ExchangeKey,
  DeviceRow,
  Fill,  // the fill, or the mark of an unshown recovery key
  FirstOperation,
  Open,
  Staged,
  BeforePlace,
  Place,
};

struct FolderFailure {
  FolderStep step;
  VaultError error;
};

struct DeviceFolderRecipe {
  const records::VaultHeader& header;
  std::span<const std::uint8_t, 32> vault_key;
  const crypto::SigningKey& signing_key;
  std::span<const std::uint8_t, 32> exchange_public_key;
  std::span<const std::uint8_t, 32> exchange_secret;
  std::int64_t last_seen_ms = 0;
  store::DeviceRowWrite row_write = store::DeviceRowWrite::Insert;
  bool first_operation = true;
  std::function<Status(store::Database&)> fill;
  bool recovery_key_unshown = false;
  std::optional<std::span<const std::uint8_t>> open_password;
  std::function<Status(Vault&)> on_staged;
  BeforePlace before_place;
  AtomicWriteOptions write_options;  // the header's and the key files' writes
};

struct PlacedVault {
  Vault vault;
  // `placed.finish()` (or dropping it) clears the staging folder, once the caller answered;
  // `placed.discard()` takes the vault away again (after the vault is dropped).
  VaultFolderBuild placed;
};

[[nodiscard]] tl::expected<PlacedVault, FolderFailure> build_device_folder(VaultFolderBuild build,
                                                                           const DeviceFolderRecipe& recipe,
                                                                           const VaultServices& services);

}  // namespace kitewharf::vault
