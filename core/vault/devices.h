#pragma once
// The vault's trust list: the `devices` table (device_id TEXT, exchange_key BLOB,
// signing_key BLOB, last_seen INTEGER or NULL, revoked INTEGER) and the operations around it.
//
// Authorizing a paired device (`authorize_device_via_pairing`), in order:
//   1. its id equals this device's: InvalidHeader "cannot authorize own device id via
//      pairing" (nothing read or written);
//   2. keys a device could be impersonated with (crypto::check_device_public_keys: a
//      small-order, mixed-order or non-canonical signing key, an all-zero exchange key):
//      InvalidHeader "device {id} has an unusable signing key" / "... exchange key";
//      a known device that is revoked: InvalidHeader "cannot re-authorize revoked device
//      {id}"; a known device whose stored keys are not exactly the given 32 bytes each:
//      InvalidHeader "device {id} already exists with different keys; key overwrite is
//      forbidden" - keys of a known device are never replaced; same keys: re-authorization;
//   3. one transaction (local_write.h): the next own sequence number, a fresh clock stamp,
//      the DeviceAuthPayload JSON (last_seen = the stamp's wall time) sealed under the vault
//      key with empty associated data, the signed DeviceAuth operation (entry_id = the
//      authorized device, no field key) in op_log, and the device row: inserted (revoked 0,
//      last_seen = the stamp's wall time), or for a known device last_seen raised to the
//      stamp's wall time when that is later (it never moves back);
//   4. commit; the vault's clock and own-sequence counter take the new values.
// A failure inside the transaction rolls it back: no row, no operation, no last_seen change,
// and the own-sequence counter stays (the clock keeps the stamp). The checks of 1-2 come
// before any write. No inactivity check.
//
// Reading: `list_devices` orders by last_seen descending (NULL last) and skips rows whose id
// is not a UUID; `active_signers` holds every unrevoked device whose id is a UUID and whose
// signing key is exactly 32 bytes. Key columns are read as BLOBs only (another storage class
// is a Database error).
//
// Errors: the InvalidHeader texts above; Database; EncryptionFailed from sealing.
// Threads: the vault's holder (session lock) for the whole call. Secrets: the vault key is
// unmasked into a wiped local copy for the sealing step only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/sync/signed_op.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

struct DeviceSummary {
  Uuid device_id{};
  std::string signing_key_hex;            // stored signing key, lower-case hex
  std::optional<std::int64_t> last_seen;  // ms; absent when NULL
  bool is_current = false;                // this vault's own device
  bool revoked = false;

  friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

[[nodiscard]] Status authorize_device_via_pairing(Vault& vault, const Uuid& device_id,
                                                  std::span<const std::uint8_t, 32> exchange_key,
                                                  std::span<const std::uint8_t, 32> signing_key);

[[nodiscard]] Result<std::vector<DeviceSummary>> list_devices(Vault& vault);

// Device id -> Ed25519 public key of every device that may sign (rules above).
[[nodiscard]] Result<sync::SignerMap> active_signers(Vault& vault);

// Revokes another device of the vault, in one transaction: a signed DeviceRevoke operation
// (entry_id = the device) whose field_key states the cut-off - the highest sequence number of
// that device this vault has accepted (its local version vector's counter) and the operations
// of it this vault logs up there (core/sync/revocation_commit.h, R12) - the device row
// marked revoked, and the revocation stored (core/sync/revocation.h). Its operations up to
// the cut-off stay valid on every device; later ones are refused everywhere.
// Errors: InvalidHeader "cannot revoke own device {id}", "cannot revoke unknown device {id}";
// Database; the signing error.
[[nodiscard]] Status revoke_device(Vault& vault, const Uuid& device_id);

}  // namespace kitewharf::vault
