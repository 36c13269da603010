/*
 * Keeps declared sequence counters per device in SQLite and measures new declarations against
 * them. Loading folds the rows into one map, the rollback check reads that map afresh on each
 * call, and the upsert writes the rows later loads see, so a check made after an upsert already
 * compares with the raised values.
 */
#include "core/sync/transport.h"

#include <algorithm>

#include "core/store/typed_column.h"

namespace kitewharf::sync {

std::string p2p_watermark_channel(const Uuid& partner) {
  return std::string(kP2pWatermarkChannelPrefix) + partner.to_string();
}

std::optional<Uuid> p2p_channel_partner(std::string_view channel) {
  // The prefix match is case-sensitive, so "P2P:" before a valid id gives none, although the id
  // itself may be in upper case.
  if (!channel.starts_with(kP2pWatermarkChannelPrefix)) return std::nullopt;
  return Uuid::parse_any_form(channel.substr(kP2pWatermarkChannelPrefix.size()));
}

Result<WatermarkMap> load_transport_watermarks(store::Database& db) {
  KW_TRY_ASSIGN(store::Statement stmt,
                db.prepare("SELECT device_id, MAX(max_seq) FROM transport_watermarks GROUP BY device_id"));
  WatermarkMap map;
  while (true) {
    KW_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return map;
    KW_TRY_ASSIGN(const std::string id_text,
                  store::read_text_column(stmt, 0, "transport_watermarks.device_id"));
    KW_TRY_ASSIGN(const std::uint64_t max_seq,
                  store::read_u64_column(stmt, 1, "transport_watermarks.max_seq"));
    const auto device = Uuid::parse_any_form(id_text);
    // A zero maximum can be dropped because the rollback check reads a missing device as 0 anyway.
    if (!device || max_seq == 0) continue;
    // SQL groups by the stored text, so two spellings of one id can arrive as separate rows. A new
    // slot starts at 0, and 12 and 8 end as 12 in either order.
    auto& slot = map[*device];
    slot = std::max(slot, max_seq);
  }
}

Status check_watermark_rollback(store::Database& db, const crdt::VersionVector& declared,
                                const DeviceSet& devices) {
  KW_TRY_ASSIGN(const WatermarkMap watermarks, load_transport_watermarks(db));
  for (const Uuid& device : devices) {
    const auto found = watermarks.find(device);
    const std::uint64_t watermark = found == watermarks.end() ? 0 : found->second;
    const std::uint64_t counter = crdt::version_vector_counter(declared, device);
    if (counter < watermark) return fail(VaultError::rollback_detected(watermark, counter));
  }
  return {};
}

Status upsert_transport_watermark(store::Database& db, std::string_view channel,
                                  const crdt::VersionVector& declared, const DeviceSet& devices) {
  KW_TRY_ASSIGN(
      store::Statement stmt,
      db.prepare("INSERT INTO transport_watermarks (device_id, channel, max_seq) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(device_id, channel) DO UPDATE SET max_seq = MAX(max_seq, excluded.max_seq)"));
  for (const Uuid& device : devices) {
    const auto found = declared.entries.find(device);
    if (found == declared.entries.end() || found->second == 0) continue;
    // One prepared statement serves the whole set, and SQLite refuses new bindings on a stepped
    // statement until it is reset.
    KW_TRY(stmt.reset());
    KW_TRY(stmt.bind_text(1, device.to_string()));
    KW_TRY(stmt.bind_text(2, channel));
    // Counters above the signed range are recorded at the largest value SQLite can hold, so
    // that the stored maximum never wraps negative and the map keeps loading.
    const std::uint64_t counter = std::min<std::uint64_t>(found->second, INT64_MAX);
    KW_TRY(stmt.bind_int64(3, static_cast<std::int64_t>(counter)));
    KW_TRY(stmt.run());
  }
  return {};
}

}  // namespace kitewharf::sync
