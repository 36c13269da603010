#pragma once
// Operations set aside in `isolated_ops` (tracking_id TEXT PRIMARY KEY, device_id TEXT, seq
// INTEGER, reason TEXT, isolated_at INTEGER ms, op_blob BLOB = the whole operation's CBOR):
//
//   quarantined  refused for now because something it needs has not arrived: an earlier
//                sequence number of its device ("causal gap: ...") or a clock that has not
//                caught up ("clock drift: ..."). Not logged; the batch lists it as rejected.
//                When the operation before it applies, the engine takes it out again
//                (`isolated_successors`) and runs it through every check once more; one
//                held for clock drift, also at the start of every batch.
//   held         an accepted entry operation (Update, Delete) whose entry has no row here
//                yet: logged and counted as applied, its effect kept until the entry's
//                Create arrives (`HeldEntryOps`). Reason "awaiting entry {entry id}".
//
// A second quarantine of the same tracking id keeps the first row (INSERT OR IGNORE).
//
// Operations of devices that no trusted operation has introduced yet ("unknown device {id}")
// are unverified: anyone who reaches this device (a host on the network, a relay-token
// holder) can make up such a device and sign for it. They are kept because an honest one may
// come before the DeviceAuth that admits its author, but all of them together hold at most
// `kMaxUnknownDeviceOps` rows and `kMaxUnknownDeviceBytes` bytes of op_blob
// (`trim_unknown_device_ops`, at the end of every batch that quarantined one): beyond that,
// rows are dropped from the device that holds the most bytes, its highest seq first, so that
// a device with a few operations keeps the start of its log (released in order once it is
// admitted) while a flood of them shares the rest. A dropped operation is lost only here:
// its author's peers send it again once its DeviceAuth is in, as this device's version
// vector lacks it.
// Errors: `Database`; an op_blob that no longer decodes is `Serialization`
// "isolated op decode: {}". Thread-compatible like the connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/clock.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"

namespace kitewharf::sync {

// The reason prefix of held rows.
inline constexpr std::string_view kAwaitingEntryReason = "awaiting entry ";

// Writes the quarantine row (isolated_at = the clock's time) and returns the rejection reason
// "isolated: {reason}".
[[nodiscard]] Result<std::string> isolate_op(store::StatementCache& sql, const records::Operation& op,
                                             std::string reason, const Clock& clock);

// The bound on the quarantined operations of unknown devices, for all of them together.
inline constexpr std::size_t kMaxUnknownDeviceOps = 1024;
inline constexpr std::size_t kMaxUnknownDeviceBytes = std::size_t{4} << 20;

// The reason prefix of an operation whose author is not (yet) a known device.
inline constexpr std::string_view kUnknownDeviceReason = "unknown device ";

// Drops quarantined operations of unknown devices until they fit the bound (see the top);
// gives how many rows were dropped.
[[nodiscard]] Result<std::uint64_t> trim_unknown_device_ops(store::StatementCache& sql);

// A quarantined operation found again.
struct IsolatedOp {
  Uuid tracking_id{};
  records::Operation op;
};

// The quarantined (not held) rows of `device_id` with seq at most `up_to_seq`, ordered by
// seq: those at or below the device's counter are stale copies, the one above it is next.
[[nodiscard]] Result<std::vector<IsolatedOp>> isolated_successors(store::StatementCache& sql,
                                                                  const Uuid& device_id,
                                                                  std::uint64_t up_to_seq);

// The devices with an operation quarantined for clock drift: such an operation is due once
// the local clock gets near its stamp, whether or not a batch brings it again.
[[nodiscard]] Result<std::vector<Uuid>> devices_waiting_for_clock(store::StatementCache& sql);

// Removes the quarantine row of `tracking_id` (a held row under that id stays).
[[nodiscard]] Status drop_isolated(store::StatementCache& sql, const Uuid& tracking_id);

// Removes the quarantined (not held) rows of `device_id` with seq above `seq`.
[[nodiscard]] Status drop_isolated_above(store::StatementCache& sql, const Uuid& device_id,
                                         std::uint64_t seq);

// The held entry operations, by entry: loaded once per batch (one pass over isolated_ops'
// reasons), kept in step by `hold` and `take` during the batch. The map is only a guide;
// `take` reads the rows themselves, so an entry in the map without its row is skipped.
class HeldEntryOps {
 public:
  [[nodiscard]] static Result<HeldEntryOps> load(store::StatementCache& sql);

  // Stores `op` as held for its entry (INSERT OR REPLACE). `op.entry_id` must be set.
  [[nodiscard]] Status hold(store::StatementCache& sql, const records::Operation& op, const Clock& clock);

  // The held operations of `entry_id`, their rows removed.
  [[nodiscard]] Result<std::vector<records::Operation>> take(store::StatementCache& sql,
                                                             const Uuid& entry_id);

 private:
  std::unordered_map<std::string, std::vector<std::string>> by_entry_;  // entry id text -> tracking ids
};

}  // namespace kitewharf::sync
