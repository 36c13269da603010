#pragma once
// Operations the relay declares but does not serve, and how a device that logs them gets them
// back to the relay.
//
// The relay declares per device its highest stored seq. A relay that lost one pushed
// operation still declares the seqs above it, and a device that syncs through the relay only
// then holds the later ones in quarantine for good, unless a device that logs the lost one
// pushes it again. A pull shows such a hole only when it asks from below it, so:
//   - `lower_relay_pull_since`: the pull's `since` of every other device is lowered from the
//     local counter to the served counter (below), but not below the first seq this device
//     logs of that device (it could not push what lies below again). When no pull has looked
//     yet (nothing stored), from that first seq. The own device's is lowered to the highest own
//     seq a batch showed as it is here, and to the highest one a relay pull showed so
//     (own_ops.h): every push carries the whole own log, and the relay keeps the first copy of
//     each seq, so only a pull shows whether the relay's copy is this device's (a folder put
//     back from a copy writes again at seqs the relay holds, and peers may have confirmed them).
//   - `record_relay_served`, after a pull: per device the relay declares, the served counter
//     is the first seq of the asked range (since, declared] that the reply lacks, less one,
//     or the declared counter when it lacks none. Stored in vault_meta "relay_served_vv".
//   - the push (relay_push.h) carries the logged operations of other devices above their
//     served counter up to the declared one (the relay stores the first copy of each device
//     and seq and drops the others), besides the run that follows the declared counter.
// Once the relay serves the lost operation, the next pull finds nothing missing and the served
// counter reaches the declared one: later pulls ask from the local counter again. Between a
// push of other devices' operations and the pull that shows the relay holds them, a pull
// serves them back once (they apply as duplicates): that pull is what checks them.
//
// Errors: Database; Serialization for a stored vector that does not decode. Threads: the
// session lock's holder.

#include <span>

#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// Lowers `since` (the local version vector) as above.
[[nodiscard]] Status lower_relay_pull_since(vault::Vault& vault, crdt::VersionVector& since);

// Stores the served counters that a pull asked with `since` and answered with `served` and
// `declared` shows.
[[nodiscard]] Status record_relay_served(vault::Vault& vault, const crdt::VersionVector& since,
                                         std::span<const records::Operation> served,
                                         const crdt::VersionVector& declared);

}  // namespace kitewharf::vault_sync
