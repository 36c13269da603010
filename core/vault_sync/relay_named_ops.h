#pragma once
// Whether the relay serves what revocations name, checked by a device that logs the named
// operations, and the carriers it writes where the relay keeps other copies in their place
// (core/sync/carried_ops.h).
//
// Design
//   A device that is not revoked itself and logs every operation the revocations of a revoked
//   device name (seq 1 up to the count named, core/sync/revocation_commit.h) checks that
//   device's copies on the relay once:
//   1. `relay_named_ops_to_check` lists such devices that are not marked done; the push
//      batch's version vector, which the pull sends as `since`, counts each as 0, so the
//      relay serves what it stores of the device from seq 1 (a lower `since` only widens the
//      reply by the named operations; they apply as duplicates).
//   2. After the pull is applied, `review_relay_named_ops` looks at what the relay served of
//      each device listed then (listed afresh; a device the pull was not widened for serves
//      nothing at the named seqs and so is asked again):
//      - a named seq served as another operation (a fork, or bytes its device never signed):
//        the relay keeps that in its place for good, so a device that syncs through it only
//        never gets the named one. Unless an operation logged here carries the named one
//        there already (from any device), this device writes carriers of the named
//        operations at those seqs: its own DeviceRevoke operations, which its next push takes
//        to the relay;
//      - no named seq missing from the reply (each served as named, or carried): the device
//        is marked done (vault_meta "relay_named_ops:{device id}" = the count named) and not
//        asked again while the count named stays;
//      - a named seq not served: the relay lacks it; the push of the operations the relay
//        lacks (relay_push.h) brings it, and the next run asks again.
//   A device that marked a device done does not look at the relay's copies of it again: the
//   relay stores the first copy of each (device, seq) for good.
//
// Errors: Database; the sealing's EncryptionFailed; the LocalWrite's errors (a carrier is one
// local change). Threads: the session lock's holder. Secrets: the vault key is unmasked only
// while a carrier is sealed and wiped afterwards.

#include <span>
#include <string_view>
#include <vector>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

inline constexpr std::string_view kMetaRelayNamedOpsPrefix = "relay_named_ops:";

// Step 1: the revoked devices whose relay copies this device checks in its next pull.
[[nodiscard]] Result<std::vector<Uuid>> relay_named_ops_to_check(vault::Vault& vault);

// Step 2, on the operations one pull returned (after they were applied). Gives how many
// carriers it wrote.
[[nodiscard]] Result<std::size_t> review_relay_named_ops(vault::Vault& vault,
                                                         std::span<const records::Operation> pulled);

}  // namespace kitewharf::vault_sync
