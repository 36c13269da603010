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
// Errors: Database. Threads: the vault's holder (session lock).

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
