#pragma once
// Operations set aside in `isolated_ops` (tracking_id TEXT PRIMARY KEY, device_id TEXT, seq
// INTEGER, reason TEXT, isolated_at INTEGER ms, op_blob BLOB = the whole operation's CBOR):
//
//   quarantined  refused for now because something it needs has not arrived: an earlier
//                sequence number of its device ("causal gap: ...") or a clock that has not
//                caught up ("clock drift: ..."). Not logged; the batch lists it as rejected.
//                When the operation before it applies, the engine takes it out again
//                (`isolated_at`) and runs it through every check once more; one
//                held for clock drift (or any that fits by then), also at the start of every
//                batch.
//   held         an accepted entry operation (Update, Delete) whose entry has no row here
//                yet: logged and counted as applied, its effect kept until the entry's
//                Create arrives (`HeldEntryOps`). Reason "awaiting entry {entry id}".
//
// A second quarantine of the same tracking id keeps the first row (INSERT OR IGNORE).
//
// Bounds (`trim_waiting_ops`, at the end of every batch that quarantined an operation). What
// waits is only what its senders said: a known device can sign any number of operations above
// a seq it never sends, and until its revocation arrives they would wait for good. So all
// quarantined rows together, of known and unknown authors alike, hold at most
// `kMaxWaitingOps` rows and `kMaxWaitingBytes` bytes of op_blob. Operations of devices that
// no trusted operation has introduced yet ("unknown device {id}") are unverified besides:
// anyone who reaches this device (a host on the network, a relay-token holder) can make up
// such a device and sign for it, so they share the smaller `kMaxUnknownDeviceOps` rows and
// `kMaxUnknownDeviceBytes` bytes within that. Beyond a bound, rows are dropped from the
// device that holds the most bytes, its highest seq first, so that a device with a few
// operations keeps the start of its log (released in order once what it waits for comes)
// while a flood shares the rest. A bound cuts and never stops a batch: what fits stays, the
// dropped rows are counted. A dropped operation is lost only here: its author's peers and the
// relay send it again, as this device's version vector lacks it. Rows of a device at or below
// its counter are stale copies and go first.
//
// Work per batch does not grow with what waits: the engine looks a device's rows up at the one
// seq that can apply next (`isolated_at`, an index seek on (device_id, seq)), and the trim,
// which reads every quarantined row, runs only after a batch that quarantined one.
// Errors: `Database`; an op_blob that no longer decodes is `Serialization`
// "isolated op decode: {}". Thread-compatible like the connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/records/operation_record.h"
#include "core/store/statement_cache.h"

namespace kitewharf::sync {

// The reason prefix of held rows.
inline constexpr std::string_view kAwaitingEntryReason = "awaiting entry ";

// Writes the quarantine row (isolated_at = the clock's time) and returns the rejection reason
// "isolated: {reason}".
[[nodiscard]] Result<std::string> isolate_op(store::StatementCache& sql, const records::Operation& op,
                                             std::string reason, const Clock& clock);

// The bound on every quarantined operation, of all authors together.
inline constexpr std::size_t kMaxWaitingOps = 4096;
inline constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;
// The bound on the quarantined operations of unknown devices, for all of them together.
inline constexpr std::size_t kMaxUnknownDeviceOps = 1024;
inline constexpr std::size_t kMaxUnknownDeviceBytes = std::size_t{4} << 20;

// The reason prefix of an operation whose author is not (yet) a known device.
inline constexpr std::string_view kUnknownDeviceReason = "unknown device ";

// What a trim dropped: the stale copies, the rows of unknown devices and the other rows cut
// by the total bound.
struct TrimmedRows {
  std::uint64_t stale = 0;
  std::uint64_t unknown = 0;
  std::uint64_t known = 0;
};

// Drops the quarantined rows of each device at or below its counter in `counters` (stale
// copies), then cuts what remains to the bounds (see the top).
[[nodiscard]] Result<TrimmedRows> trim_waiting_ops(store::StatementCache& sql,
                                                   const crdt::VersionVector& counters);

// A quarantined operation found again.
struct IsolatedOp {
  Uuid tracking_id{};
  records::Operation op;
};

// The quarantined (not held) rows of `device_id` at exactly `seq`, by tracking id.
[[nodiscard]] Result<std::vector<IsolatedOp>> isolated_at(store::StatementCache& sql, const Uuid& device_id,
                                                          std::uint64_t seq);

// Removes the quarantined (not held) rows of `device_id` at exactly `seq`: once an operation
// of that seq is accepted, the copies that waited are stale.
[[nodiscard]] Status drop_isolated_at(store::StatementCache& sql, const Uuid& device_id, std::uint64_t seq);

// Removes the quarantine row of `tracking_id` (a held row under that id stays).
[[nodiscard]] Status drop_isolated(store::StatementCache& sql, const Uuid& tracking_id);

// Removes the quarantined (not held) rows of `device_id` with seq above `seq`.
[[nodiscard]] Status drop_isolated_above(store::StatementCache& sql, const Uuid& device_id,
                                         std::uint64_t seq);

// The held entry operations, found by their entry through the reason index: `load` looks
// once whether any row is held (so that a batch without one spends no look-up per Create),
// `hold` stores a row, `take` reads and removes the rows of one entry.
class HeldEntryOps {
 public:
  [[nodiscard]] static Result<HeldEntryOps> load(store::StatementCache& sql);

  // Stores `op` as held for its entry (INSERT OR REPLACE). `op.entry_id` must be set.
  [[nodiscard]] Status hold(store::StatementCache& sql, const records::Operation& op, const Clock& clock);

  // The held operations of `entry_id`, their rows removed.
  [[nodiscard]] Result<std::vector<records::Operation>> take(store::StatementCache& sql,
                                                             const Uuid& entry_id);

 private:
  bool any_ = false;  // whether a held row may exist
};

}  // namespace kitewharf::sync
