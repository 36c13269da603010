/*
 * Exercises the watermark functions against an in-memory database and the channel parser on plain
 * strings. The database tests mostly write through the upsert, then look at the outcome through
 * the loader, the rollback check or direct SQL. Rows that the upsert would not write itself, such
 * as zero or negative maxima and unparsable ids, are inserted as raw SQL.
 */
#include "core/sync/transport.h"

#include <gtest/gtest.h>

#include <string>

namespace kitewharf::sync {
namespace {

constexpr std::array<std::uint8_t, 32> kKey{};

const Uuid kPartner = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kAuthor = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");

// GoogleTest builds a new fixture for each test, so every test starts with its own database and no
// watermark carries over from another.
class WatermarkTest : public ::testing::Test {
 protected:
  WatermarkTest() : db_(std::move(*store::open_memory_db(kKey))) {}

  // Reads one row directly, without the maximum over channels that the loader applies. The id is
  // matched as the text `to_string` gives, the same form the upsert binds.
  std::int64_t stored(const Uuid& device, std::string_view channel) {
    auto stmt = db_.prepare("SELECT max_seq FROM transport_watermarks WHERE device_id = ?1 AND channel = ?2");
    EXPECT_TRUE(stmt->bind_text(1, device.to_string()).has_value());
    EXPECT_TRUE(stmt->bind_text(2, channel).has_value());
    auto row = stmt->step();
    // The step result has two layers: the call may fail, or succeed without a row. Both give -1,
    // which no counter written by the upsert can equal, so a missing row is distinct from a stored
    // 0.
    return row && *row ? stmt->column_int64(0) : -1;
  }
  std::int64_t row_count() {
    auto stmt = db_.prepare("SELECT count(*) FROM transport_watermarks");
    // An aggregate without GROUP BY yields one row even for an empty table, so the step must
    // report a row here.
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }

  store::Database db_;
};

TEST_F(WatermarkTest, APartnerThatDeclaresLessThanRecordedIsARollback) {
  const std::string channel = p2p_watermark_channel(kPartner);
  EXPECT_EQ(channel, "p2p:aaaaaaaa-0000-4000-8000-000000000001");
  const DeviceSet partner{kPartner};

  // A new vault has no watermarks: anything passes, and the first batch records the counter.
  const crdt::VersionVector at100{{{kPartner, 100}}};
  ASSERT_TRUE(check_watermark_rollback(db_, at100, partner).has_value());
  ASSERT_TRUE(upsert_transport_watermark(db_, channel, at100, partner).has_value());
  EXPECT_EQ(stored(kPartner, channel), 100);

  const crdt::VersionVector at80{{{kPartner, 80}}};
  const auto refused = check_watermark_rollback(db_, at80, partner);
  ASSERT_FALSE(refused.has_value());
  // The recorded value comes first and the declared one second; swapping them would reverse the
  // message checked below.
  EXPECT_EQ(refused.error(), VaultError::rollback_detected(100, 80));
  EXPECT_EQ(format_vault_error(refused.error()), "rollback detected: expected seq >= 100, got 80");

  // Equal passes; absent counts 0 and is refused; the row is never lowered.
  EXPECT_TRUE(check_watermark_rollback(db_, at100, partner).has_value());
  EXPECT_EQ(check_watermark_rollback(db_, crdt::VersionVector{}, partner).error(),
            VaultError::rollback_detected(100, 0));
  // The upsert does not check for rollback itself: it accepts 80 and succeeds, and MAX(100, 80) in
  // the conflict clause leaves the row at 100.
  ASSERT_TRUE(upsert_transport_watermark(db_, channel, at80, partner).has_value());
  EXPECT_EQ(stored(kPartner, channel), 100);
}

TEST_F(WatermarkTest, TheWatermarkIsTheMaximumOverAllChannels) {
  ASSERT_TRUE(upsert_transport_watermark(db_, kRelayWatermarkChannel, crdt::VersionVector{{{kAuthor, 40}}},
                                         DeviceSet{kAuthor})
                  .has_value());
  ASSERT_TRUE(upsert_transport_watermark(db_, p2p_watermark_channel(kPartner),
                                         crdt::VersionVector{{{kAuthor, 70}}}, DeviceSet{kAuthor})
                  .has_value());
  EXPECT_EQ(*load_transport_watermarks(db_), (WatermarkMap{{kAuthor, 70}}));
  // 50 is above the relay row's 40 but below the partner row's 70, so this fails only if the check
  // looks across channels.
  EXPECT_EQ(check_watermark_rollback(db_, crdt::VersionVector{{{kAuthor, 50}}}, DeviceSet{kAuthor}).error(),
            VaultError::rollback_detected(70, 50));
  // Devices outside the set are not looked at.
  EXPECT_TRUE(check_watermark_rollback(db_, crdt::VersionVector{}, DeviceSet{kPartner}).has_value());
}

TEST_F(WatermarkTest, OnlyPositiveCountersOfTheSetAreRecorded) {
  // The two skipped cases differ: kPartner is in the vector with counter 0, while the third device
  // is not in it at all. Neither may leave a row.
  const crdt::VersionVector declared{{{kPartner, 0}, {kAuthor, 5}}};
  const Uuid absent = *Uuid::parse("cccccccc-0000-4000-8000-000000000003");
  ASSERT_TRUE(upsert_transport_watermark(db_, kRelayWatermarkChannel, declared, DeviceSet{kPartner, absent})
                  .has_value());
  EXPECT_EQ(row_count(), 0);
  // Adding kAuthor to the set writes its 5 alone, which shows that a skipped device does not end
  // the loop for the others.
  ASSERT_TRUE(
      upsert_transport_watermark(db_, kRelayWatermarkChannel, declared, DeviceSet{kPartner, kAuthor, absent})
          .has_value());
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(stored(kAuthor, kRelayWatermarkChannel), 5);
}

TEST_F(WatermarkTest, LoadingSkipsZeroAndForeignRowsAndMergesIdForms) {
  ASSERT_TRUE(db_.exec("INSERT INTO transport_watermarks (device_id, channel, max_seq) VALUES "
                       "('not-a-uuid', 'relay:default', 9), "
                       "('aaaaaaaa-0000-4000-8000-000000000001', 'relay:default', 0), "
                       "('BBBBBBBB-0000-4000-8000-000000000002', 'relay:default', 12), "
                       "('bbbbbbbb-0000-4000-8000-000000000002', 'p2p:x', 8)")
                  .has_value());
  // The unparsable id and the zero row drop out, and the two spellings of kAuthor merge to max(12,
  // 8) = 12.
  EXPECT_EQ(*load_transport_watermarks(db_), (WatermarkMap{{kAuthor, 12}}));

  // The negative value needs a device of its own: beside a larger row of the same device, MAX
  // would hide it and the load would succeed.
  ASSERT_TRUE(
      db_.exec("INSERT INTO transport_watermarks VALUES ('cccccccc-0000-4000-8000-000000000003', 'a', -1)")
          .has_value());
  EXPECT_EQ(load_transport_watermarks(db_).error().kind(), VaultError::Kind::Database);
}

TEST_F(WatermarkTest, ACounterBeyondTheSignedRangeDoesNotBreakLaterLoads) {
  // This is 2^64 - 1, the largest unsigned counter. The upsert stores it as 2^63 - 1, the value
  // expected from the load below.
  const crdt::VersionVector huge{{{kAuthor, 18446744073709551615u}}};
  ASSERT_TRUE(upsert_transport_watermark(db_, kRelayWatermarkChannel, huge, DeviceSet{kAuthor}).has_value());
  auto map = load_transport_watermarks(db_);
  ASSERT_TRUE(map.has_value()) << format_vault_error(map.error());
  EXPECT_EQ(map->at(kAuthor), 9223372036854775807u);
  // The check compares the declared counter unclamped, so 2^64 - 1 against the stored 2^63 - 1
  // passes and the device can go on declaring it.
  EXPECT_TRUE(check_watermark_rollback(db_, huge, DeviceSet{kAuthor}).has_value());
}

TEST(WatermarkChannel, PartnerOfAChannel) {
  EXPECT_EQ(p2p_channel_partner("p2p:aaaaaaaa-0000-4000-8000-000000000001"), std::optional<Uuid>(kPartner));
  // Braces, upper case and missing hyphens are accepted after the prefix, and each form must
  // compare equal to the same parsed id.
  EXPECT_EQ(p2p_channel_partner("p2p:{AAAAAAAA-0000-4000-8000-000000000001}"), std::optional<Uuid>(kPartner));
  EXPECT_EQ(p2p_channel_partner("p2p:aaaaaaaa000040008000000000000001"), std::optional<Uuid>(kPartner));
  EXPECT_EQ(p2p_channel_partner("p2p:not-a-uuid"), std::nullopt);
  EXPECT_EQ(p2p_channel_partner("relay:default"), std::nullopt);
  EXPECT_EQ(p2p_channel_partner("P2P:aaaaaaaa-0000-4000-8000-000000000001"), std::nullopt);
}

}  // namespace
}  // namespace kitewharf::sync
