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
//     A copy that does not verify under its device's key is lacking, not served: whoever
//     holds the relay token can store one at a seq before the device's own copy arrives, and
//     the relay then keeps it in place of the real one.
//   - the push (relay_push.h) carries the logged operations of other devices above their
//     served counter up to the declared one (the relay stores the first copy of each device
//     and seq and drops the others), besides the run that follows the declared counter.
// Once the relay serves the lost operation, the next pull finds nothing missing and the served
// counter reaches the declared one: later pulls ask from the local counter again. Between a
// push of other devices' operations and the pull that shows the relay holds them, a pull
// serves them back once (they apply as duplicates): that pull is what checks them.
//
// Forged copies (`record_relay_forged_copies`, after a pull): for each device of the vault
// (active or revoked, this one too) the lowest seq at which the pull served a copy that does
// not verify under that device's key, stored in vault_meta "relay_forged_copies" as lines
// "{device id} {seq}" in device order (nothing stored when there is none). Since the relay
// keeps the first copy of each seq, devices that sync only through the relay never get that
// seq of that device, and every later one of it waits behind it: the sync notices say so
// (sync_notices.h). The relay protocol gives no way to take the relay token from a device
// that holds it, so nothing here can remove the copy. Each pull that asks from below the seq
// is served it again (the served counter above stays below it), so the record follows the
// relay; one pull that serves no forged copy clears it.
//
// Errors: Database; Serialization for a stored vector that does not decode. Threads: the
// session lock's holder.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/sync/signed_op.h"
#include "core/vault/vault.h"

namespace kitewharf::vault_sync {

// Lowers `since` (the local version vector) as above.
[[nodiscard]] Status lower_relay_pull_since(vault::Vault& vault, crdt::VersionVector& since);

// The signing keys of the vault's devices, active and revoked.
[[nodiscard]] Result<sync::SignerMap> vault_device_keys(vault::Vault& vault);

// What one served copy is: of a device the vault does not know, its device's own operation
// (the one the log holds at its seq, or one that verifies under the device's key), or not.
enum class ServedCopy : std::uint8_t { Stranger, Genuine, Forged };

// One verdict per operation of `served`, in order (a signature is checked only where the log
// does not hold the same operation).
[[nodiscard]] Result<std::vector<ServedCopy>> check_served_copies(vault::Vault& vault,
                                                                  std::span<const records::Operation> served);

// Stores the served counters that a pull asked with `since` and answered with `served`
// (judged by `verdicts`) and `declared` shows.
[[nodiscard]] Status record_relay_served(vault::Vault& vault, const crdt::VersionVector& since,
                                         std::span<const records::Operation> served,
                                         std::span<const ServedCopy> verdicts,
                                         const crdt::VersionVector& declared);

inline constexpr std::string_view kMetaRelayForgedCopies = "relay_forged_copies";

// A device of the vault and the lowest seq at which the relay served a copy of it that does
// not verify.
struct RelayForgedCopy {
  Uuid device;
  std::uint64_t seq = 0;
};

// Stores what `served` (judged by `verdicts`) shows of forged copies, as above.
[[nodiscard]] Status record_relay_forged_copies(vault::Vault& vault,
                                                std::span<const records::Operation> served,
                                                std::span<const ServedCopy> verdicts);

// What the last pull stored; a line that does not read is skipped.
[[nodiscard]] Result<std::vector<RelayForgedCopy>> relay_forged_copies(vault::Vault& vault);

}  // namespace kitewharf::vault_sync
