#pragma once
// What a sync status says besides its counts: states of this device that keep changes from
// reaching it or leaving it, each as one line of text. In this order:
//   - its clock is far behind: operations of other devices wait in the quarantine as clock
//     drift (their stamps are more than 300,000 ms ahead of this device's clock) until the
//     clock reaches them. "clock behind: this device's clock is {n} ms ({d}) behind changes
//     from other devices, which wait until it is set right", n the newest waiting stamp's
//     wall time less the clock's now, d the same as days, hours, minutes and seconds
//     ("1d 0h 5m 0s"). Nothing once the clock is within the 300,000 ms.
//   - another copy of its folder writes as this device (own_ops.h): that text.
//   - its writes are held until it has taken back what others hold of its own operations
//     (own_ops.h, local_write.h): the hold's error text, "rollback detected: expected seq >=
//     {}, got {}".
//   - per device of the vault at whose seq the last relay pull served a copy that device
//     never signed (relay_gaps.h): "the relay holds an operation at this device's seq {s}
//     that this device never signed: devices that sync only through the relay get none of
//     this device's changes from seq {s} on" for this device, else "the relay holds an
//     operation of device {id} at seq {s} that the device never signed: devices that sync
//     only through the relay get none of its changes from seq {s} on".
//   - the vault syncs through a relay (a relay URL is set, or a relay pull was applied) and
//     has revoked devices: each keeps the relay token, which is derived from the vault's
//     first key, and the relay protocol gives no call that changes a vault's token. "a
//     revoked device still writes to the relay: the relay token cannot be changed, so {n}
//     revoked device keeps (devices keep) write access to it and can hold back changes from
//     devices that sync only through it".
// Errors: Database; Serialization for a stored relay vector that does not decode. Threads: the vault's holder
// (session lock).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/vault_error.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// How far the newest stamp that waits as clock drift is ahead of this device's clock, when
// it is still too far ahead to be taken in.
[[nodiscard]] Result<std::optional<std::uint64_t>> clock_behind_ms(vault::Vault& vault);

// "1d 0h 5m 0s" for 86,700,000 ms (seconds truncated).
[[nodiscard]] std::string duration_text(std::uint64_t ms);

[[nodiscard]] Result<std::vector<std::string>> sync_notices(vault::Vault& vault);

}  // namespace kitewharf::vault_sync
