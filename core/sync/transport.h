#pragma once
// Transport watermarks: for each device and transport channel, the highest operation
// sequence number of that device that a sender on that channel has declared to hold. A batch
// whose sender now declares less than was recorded before is refused as a rollback; after a
// batch is applied the watermarks are raised to what the sender declared.
//
// Channels are text: "relay:default" for operations pulled from the relay, "p2p:" followed by
// the partner's hyphenated lower-case device id for a peer-to-peer partner.
//
// Table `transport_watermarks` (device_id TEXT, channel TEXT, max_seq INTEGER; primary key
// (device_id, channel)). A row's max_seq never decreases: the upsert keeps the larger value.
// The watermark of a device is its largest max_seq over all channels, so a partner cannot
// escape its record by switching channel.
//
// How the batch applier uses these (it alone calls them), in order: load the map; build the
// device set (the authors of operations above their watermark, plus a "p2p:" partner
// always); `check_watermark_rollback`; apply; `upsert_transport_watermark` with the same set.
//
// Errors: RollbackDetected (expected the watermark, got the declared counter, displayed
// "rollback detected: expected seq >= {}, got {}"); Database for any statement and for a
// negative stored maximum. Rows whose device_id is not a UUID are ignored.
// Threads: caller's thread, connection held exclusively by the caller; no transaction of
// their own (the caller's transaction covers the upserts). Nothing secret.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/store/db.h"

namespace kitewharf::sync {

inline constexpr std::string_view kRelayWatermarkChannel = "relay:default";
inline constexpr std::string_view kP2pWatermarkChannelPrefix = "p2p:";

// "p2p:" + the partner's hyphenated lower-case id.
[[nodiscard]] std::string p2p_watermark_channel(const Uuid& partner);
// The partner of a "p2p:" channel whose remainder parses as a UUID (any text form), else none.
[[nodiscard]] std::optional<Uuid> p2p_channel_partner(std::string_view channel);

using WatermarkMap = std::map<Uuid, std::uint64_t>;
using DeviceSet = std::set<Uuid>;

// Device -> largest max_seq over all channels; devices whose maximum is 0 and rows whose id
// is not a UUID are left out; ids that parse to the same UUID keep the larger value.
[[nodiscard]] Result<WatermarkMap> load_transport_watermarks(store::Database& db);

// For each device of the set (ascending id order): RollbackDetected when its declared counter
// (0 when absent) is below its watermark (0 when absent).
[[nodiscard]] Status check_watermark_rollback(store::Database& db, const crdt::VersionVector& declared,
                                              const DeviceSet& devices);

// Records on `channel` the declared counter of every device of the set that the declared
// vector holds with a counter above 0. The first database error ends it (rows written before
// stay unless the caller rolls back).
[[nodiscard]] Status upsert_transport_watermark(store::Database& db, std::string_view channel,
                                                const crdt::VersionVector& declared,
                                                const DeviceSet& devices);

}  // namespace kitewharf::sync
