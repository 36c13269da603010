#pragma once
// What a sync status says besides its counts: states of this device that keep changes from
// reaching it or leaving it, each as one line of text. In this order:
//   - its clock is far behind: operations of other devices wait in the quarantine as clock
//     drift (their stamps are more than 300,000 ms ahead of this device's clock) until the
//     clock reaches them. "clock behind: this device's clock is {n} ms ({d}) behind changes
//     from other devices, which wait until it is set right", n the newest waiting stamp's
//     wall time less the clock's now, d the same as days, hours, minutes and seconds
//     ("1d 0h 5m 0s"). Nothing once the clock is within the 300,000 ms.
//   - it is revoked (core/vault/local_write.h, the revoked hold): "this device was revoked
//     from the vault by {ids}; pair this device again from a device still in the vault{way}",
//     the ids of the devices whose logged revocations revoke it, in order, joined by ", ".
//     When it logs own operations above its cut-off (no other device takes them), then
//     "; what this device changed after its seq {cutoff} exists only on this device, and only
//     a backup exported here keeps it".
//   - no device of the vault admits it any more: the device that paired it (the signer of the
//     snapshot it joined from, vault_meta "join_base_snapshot") is revoked with a cut-off below
//     the admission (the snapshot's counter for that device: the pairing makes the admission
//     and the snapshot under one hold), no DeviceAuth of another device for it is logged any
//     more, and it did not found the vault. Every other device then holds its operations as an
//     unknown device's. Peer to peer, where no device hands it the revocation to apply, the
//     DeviceRevoke that a refusal of its request showed (lost_admission.h) counts the same
//     while its author is active here. "no device of the vault knows this device any more: {host}, which
//     paired it, was revoked from before that pairing; pair this device again from a device
//     still in the vault{way}".
//   - another copy of its folder writes as this device (own_ops.h): that text, then "; pair
//     this device again from a device still in the vault{way}" (its writes stay held for good).
//   - its writes are held until it has taken back what others hold of its own operations
//     (own_ops.h, local_write.h): the hold's error text, "rollback detected: expected seq >=
//     {}, got {}".
//   - per device of the vault at whose seq the last relay pull served a copy that device
//     never signed (relay_gaps.h): "the relay holds an operation at this device's seq {s}
//     that this device never signed: devices that sync only through the relay get none of
//     this device's changes from seq {s} on" for this device, else "the relay holds an
//     operation of device {id} at seq {s} that the device never signed: devices that sync
//     only through the relay get none of its changes from seq {s} on"; when no revoked-device
//     line follows, each ends with "; {ways past}".
//   - the vault syncs through a relay (a relay URL is set, or a relay pull was applied) and
//     has revoked devices: each keeps the relay token, which is derived from the vault's
//     first key, and the relay protocol gives no call that changes a vault's token. With it a
//     revoked device reads every change synced through the relay (a vault-key rotation is
//     announced under the old key, which it holds) and can store copies there that devices
//     syncing only through the relay take first. "a revoked device still writes to the relay:
//     the relay token cannot be changed, so {n} revoked device keeps read and write access to
//     it: it reads (devices keep ... they read) every change synced through the relay, even
//     after a vault-key rotation, and can hold back changes from devices that sync only
//     through it; {ways past}".
//   - two devices revoked each other (core/sync/revocation.h, R17), one line per pair from the
//     DeviceRevoke operations logged here: "devices {low} and {high} revoked each other: both
//     stay revoked, and what each did before its revocation of the other is kept; pair the one
//     you hold again from a device still in the vault{way}", where this device, when active,
//     counts among those devices ("this device").
// {way} names the step that ends the hold on the vault as it stands: " ({ids}), or export a
// backup and restore it in security mode (a new vault), then pair the other devices to it",
// the active devices other than this one in id order (less the revokers of this device that a
// refusing peer showed revoked in turn, vault::revoked_revokers), or, with none left, " (none
// is left: export a backup and restore it in security mode (a new vault), then pair the other devices
// to it)". A backup exports from a held device (nothing is written), and its restore in
// security mode is a vault of its own that no revocation or copy of this one holds.
// {ways past} is "to get past it, sync the devices peer to peer, or export a backup and restore
// it in security mode (a new vault whose relay token no earlier device can derive), then pair
// the other devices to it again": peer to peer every change still arrives; the restored vault
// has a first key, so a relay token, of its own.
// Errors: Database; Serialization for a stored relay vector that does not decode. Threads: the
// vault's holder (session lock).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// How far the newest stamp that waits as clock drift is ahead of this device's clock, when
// it is still too far ahead to be taken in.
[[nodiscard]] Result<std::optional<std::uint64_t>> clock_behind_ms(vault::Vault& vault);

// "1d 0h 5m 0s" for 86,700,000 ms (seconds truncated).
[[nodiscard]] std::string duration_text(std::uint64_t ms);

// The first part of the revoked device's line for `revokers` (not empty), before its {way}.
[[nodiscard]] std::string revoked_notice_text(const std::vector<Uuid>& revokers);

// The revoked device's whole line, or nothing while this device is not revoked.
[[nodiscard]] Result<std::optional<std::string>> revoked_notice(vault::Vault& vault);

// The line of a joined device whose admission no longer counts anywhere, or nothing.
[[nodiscard]] Result<std::optional<std::string>> lost_admission_notice(vault::Vault& vault);

[[nodiscard]] Result<std::vector<std::string>> sync_notices(vault::Vault& vault);

}  // namespace kitewharf::vault_sync
