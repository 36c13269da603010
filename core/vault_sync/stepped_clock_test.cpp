// Clocks that ran far ahead or lag far behind, over the relay and peer to peer: a device whose
// clock ran a day ahead and was put right keeps stamping above what it wrote then, so that the
// person's last edit wins on every device; a device whose clock is far behind says so in its
// sync notices while the others' changes wait for its clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sync/state_hash.h"
#include "core/vault/entries.h"
#include "core/vault/trash.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/clocked_devices.h"
#include "core/vault_sync/testing/hand_over.h"
#include "core/vault_sync/testing/joined_device.h"
#include "core/vault_sync/testing/sync_roads.h"

namespace kitewharf::vault_sync {
namespace {

using testing::ClockedDevices;
using testing::entry_title;
using testing::sync_road_name;
using testing::SyncCircle;
using testing::SyncRoad;
using vault::Vault;

constexpr std::int64_t kDayMs = 86'400'000;

std::vector<std::string> notices_of(Vault& v) {
  auto notices = sync_notices(v);
  EXPECT_TRUE(notices) << format_vault_error(notices.error());
  return notices.value_or(std::vector<std::string>{});
}

// How the person's last change is made after the clock was put right, and what every device
// must then show: a field edit, a deletion, a restore from the trash.
enum class LastChange { Edit, Delete, Restore };

TEST(SteppedClock, LastChangeAfterAClockPutRightWinsOnEveryDevice) {
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    for (const LastChange last : {LastChange::Edit, LastChange::Delete, LastChange::Restore}) {
      SCOPED_TRACE(sync_road_name(road) + ", last change " + std::to_string(static_cast<int>(last)));
      ClockedDevices t(2);
      ASSERT_TRUE(t.relay().running());
      SyncCircle circle(road, t.relay().base_url());
      Vault* a = &t[0];
      Vault& b = t[1];
      const Uuid id = Uuid::random_v4(t.random());
      ASSERT_TRUE(vault::add_entry(*a, id, std::vector<vault::FieldInput>{{"title", "first"}}));
      if (last == LastChange::Restore) {
        ASSERT_TRUE(vault::tombstone_entry(*a, id));
      }
      ASSERT_EQ(circle.round({a, &b}), "");
      ASSERT_EQ(circle.round({a, &b}), "");

      // a's clock runs a day ahead (a dual-boot machine's hardware clock on local time).
      t.clock(0).advance_ms(kDayMs);
      if (last == LastChange::Restore) {
        ASSERT_TRUE(vault::restore_deleted_entry(*a, id));
        ASSERT_TRUE(vault::tombstone_entry(*a, id));
      } else {
        ASSERT_TRUE(vault::edit_entry(*a, id, std::vector<vault::FieldInput>{{"title", "ahead"}}));
      }
      const crdt::Hlc ahead = a->clock;
      ASSERT_EQ(circle.round({a, &b}), "");

      // b's clock is right, so a's operations wait on b as clock drift (peer to peer a snapshot
      // may bring their rows all the same), and b says how far behind its clock is.
      if (road == SyncRoad::Relay) {
        EXPECT_EQ(entry_title(b, id), last == LastChange::Restore ? "(no row)" : "first");
      }
      EXPECT_EQ(notices_of(b), std::vector<std::string>{"clock behind: this device's clock is 86400000 ms "
                                                        "(1d 0h 0m 0s) behind changes from other devices, "
                                                        "which wait until it is set right"});

      // a's clock is put right and the vault opened again: its stamps go on above its own.
      t.clock(0).set_ms(t.clock(1).now_ms());
      t.reopen(0);
      a = &t[0];
      EXPECT_GE(a->clock, ahead);
      switch (last) {
        case LastChange::Edit:
          ASSERT_TRUE(vault::edit_entry(*a, id, std::vector<vault::FieldInput>{{"title", "last"}}));
          break;
        case LastChange::Delete:
          ASSERT_TRUE(vault::tombstone_entry(*a, id));
          break;
        case LastChange::Restore:
          ASSERT_TRUE(vault::restore_deleted_entry(*a, id));
          break;
      }

      // A day later b's clock reaches the stamps, and every device takes in everything.
      t.clock(0).advance_ms(kDayMs);
      t.clock(1).advance_ms(kDayMs);
      for (int round = 0; round < 3; ++round) ASSERT_EQ(circle.round({a, &b}), "");
      const std::string want = last == LastChange::Edit     ? "last"
                               : last == LastChange::Delete ? "(no row)"
                                                            : "first";
      EXPECT_EQ(entry_title(*a, id), want);
      EXPECT_EQ(entry_title(b, id), want);
      EXPECT_TRUE(notices_of(b).empty());
    }
  }
}

// A device joins from a host whose clock runs a day ahead: the host's row, stamped there,
// waits on the joined device as its operations would, so the joined device's clock stays
// within its own now + the drift bound, and comes in once the clock gets there.
TEST(SteppedClock, ARowAJoinHostStampedADayAheadWaitsUntilDue) {
  ClockedDevices t(1);
  ASSERT_TRUE(t.relay().running());
  SyncCircle circle(SyncRoad::Relay, t.relay().base_url());
  t.clock(0).advance_ms(kDayMs);
  const Uuid id = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], id, std::vector<vault::FieldInput>{{"title", "bank"}}));
  ASSERT_EQ(circle.round({&t[0]}), "");
  ManualClock clock{testing::kClockedStart};
  vault::VaultServices services;
  services.clock = &clock;
  services.monotonic = &clock;
  services.random = &t.random();
  Vault joined = testing::make_joined_device(t[0], t.folder(1), services);
  joined.inactivity_timeout.reset();

  const auto has_row = [&id](Vault& v) {
    auto stmt = v.db.prepare("SELECT 1 FROM entries WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, id.to_string()));
    return stmt && *stmt->step();
  };
  const auto within_bound = [&clock](Vault& v) {
    return v.clock.wall_time <= crdt::hlc_current_ms(clock) + crdt::kMaxClockDriftMs;
  };
  EXPECT_FALSE(has_row(joined));
  EXPECT_TRUE(within_bound(joined));
  ASSERT_EQ(circle.round({&t[0], &joined}), "");
  EXPECT_FALSE(has_row(joined));
  EXPECT_TRUE(within_bound(joined));

  clock.advance_ms(kDayMs);
  for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round({&t[0], &joined}), "");
  EXPECT_TRUE(has_row(joined));
  EXPECT_TRUE(sync::compute_state_hash(joined.db).value() == sync::compute_state_hash(t[0].db).value())
      << "the two states differ";
}

// The joined device keeps the host's snapshot as the base its rows are made again from. A row
// the host stamped a day ahead was left out at the join; when a revocation then takes back an
// operation of that entry, the rebuild leaves it out as well, so the joined device's rows carry
// no stamp beyond its own now + the drift bound, and once its clock gets there it holds what
// the host holds.
TEST(SteppedClock, ARowLeftOutAtTheJoinStaysOutOfARebuild) {
  ClockedDevices t(3);
  ASSERT_TRUE(t.relay().running());
  SyncCircle circle(SyncRoad::Relay, t.relay().base_url());
  Vault& host = t[0];
  Vault& lost = t[1];
  Vault& revoker = t[2];
  const Uuid id = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(host, id, std::vector<vault::FieldInput>{{"title", "bank"}}));
  ASSERT_EQ(circle.round({&host, &lost, &revoker}), "");
  ASSERT_EQ(circle.round({&host, &lost, &revoker}), "");
  t.clock(0).advance_ms(kDayMs);
  ASSERT_TRUE(vault::edit_entry(host, id, std::vector<vault::FieldInput>{{"title", "ahead"}}));
  ASSERT_EQ(circle.round({&host}), "");

  ManualClock clock{testing::kClockedStart};
  vault::VaultServices services;
  services.clock = &clock;
  services.monotonic = &clock;
  services.random = &t.random();
  Vault joined = testing::make_joined_device(host, t.folder(3), services);
  joined.inactivity_timeout.reset();
  const auto newest_row_stamp = [](Vault& v) {
    auto stmt =
        v.db.prepare("SELECT MAX(COALESCE(MAX(hlc_wall), 0), COALESCE(MAX(deleted_at), 0)) FROM entries");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt ? stmt->column_int64(0) : -1;
  };
  const std::int64_t bound = testing::kClockedStart + static_cast<std::int64_t>(crdt::kMaxClockDriftMs);
  ASSERT_EQ(circle.round({&joined}), "");
  EXPECT_EQ(entry_title(joined, id), "bank");  // the host's edit waits as clock drift

  // The lost device edits the entry, which the revoker does not see before it revokes it.
  ASSERT_TRUE(vault::edit_entry(lost, id, std::vector<vault::FieldInput>{{"url", "thief"}}));
  ASSERT_EQ(circle.round({&lost, &joined}), "");
  ASSERT_TRUE(vault::revoke_device(revoker, lost.device_id));
  ASSERT_EQ(circle.round({&revoker, &joined}), "");
  EXPECT_EQ(entry_title(joined, id), "bank");
  EXPECT_LE(newest_row_stamp(joined), bound);
  EXPECT_LE(joined.clock.wall_time, static_cast<std::uint64_t>(bound));
  ASSERT_TRUE(vault::edit_entry(joined, id, std::vector<vault::FieldInput>{{"title", "mine"}}));
  EXPECT_LE(joined.clock.wall_time, static_cast<std::uint64_t>(bound));

  clock.advance_ms(kDayMs);
  t.clock(1).advance_ms(kDayMs);
  t.clock(2).advance_ms(kDayMs);
  for (int round = 0; round < 3; ++round) ASSERT_EQ(circle.round({&host, &revoker, &joined}), "");
  EXPECT_EQ(entry_title(joined, id), "ahead");
  EXPECT_EQ(entry_title(host, id), "ahead");
  EXPECT_TRUE(sync::compute_state_hash(joined.db).value() == sync::compute_state_hash(host.db).value())
      << "the two states differ";
}

std::int64_t quarantined(Vault& v) {
  auto stmt = v.db.prepare("SELECT COUNT(*) FROM isolated_ops WHERE reason NOT LIKE 'awaiting entry %'");
  EXPECT_TRUE(stmt && *stmt->step());
  return stmt ? stmt->column_int64(0) : -1;
}

std::vector<std::string> logged_ops(Vault& v) {
  auto stmt = v.db.prepare("SELECT device_id, seq, tracking_id FROM op_log ORDER BY device_id, seq");
  EXPECT_TRUE(stmt);
  std::vector<std::string> out;
  while (stmt && *stmt->step())
    out.push_back(stmt->column_text(0) + ":" + std::to_string(stmt->column_int64(1)) + ":" +
                  stmt->column_text(2));
  return out;
}

// An edit of a device whose clock ran a day ahead waits on the others as clock drift. Its
// author's folder is then put back from a copy made before the edit, so that the edit is lost
// there and the quarantine of the device behind holds the only copy of it, which no batch
// brings again. Once that device's clock gets there it takes the edit in all the same, and
// the author takes it back from it: both end with the same log and state, nothing held.
TEST(SteppedClock, AnEditHeldForClockDriftIsTakenInThoughItsAuthorLostIt) {
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    SCOPED_TRACE(sync_road_name(road));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    const Uuid id = Uuid::random_v4(t.random());
    {
      SyncCircle circle(road, t.relay().base_url());
      ASSERT_TRUE(vault::add_entry(t[0], id, std::vector<vault::FieldInput>{{"title", "first"}}));
      for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round({&t[0], &t[1]}), "");
      t.copy_folder(1, "copy");
      t.clock(1).advance_ms(kDayMs);
      ASSERT_TRUE(vault::edit_entry(t[1], id, std::vector<vault::FieldInput>{{"title", "ahead"}}));
      ASSERT_EQ(circle.round({&t[1], &t[0]}), "");
      ASSERT_EQ(quarantined(t[0]), 1) << "the edit waits for the clock";
    }
    // The program starts again on the folder put back, its clock put right; what it
    // remembered of its peers is gone.
    t.clock(1).set_ms(t.clock(0).now_ms());
    t.put_back(1, "copy");
    SyncCircle circle(road, t.relay().base_url());
    for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round({&t[0], &t[1]}), "");
    ASSERT_EQ(quarantined(t[0]), 1) << "the edit waits for the clock still";
    // A day later, when no batch brings anything new any more.
    t.advance_all(kDayMs);
    for (int round = 0; round < 3; ++round) ASSERT_EQ(circle.round({&t[0], &t[1]}), "");
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("device " + std::to_string(i));
      EXPECT_EQ(entry_title(t[i], id), "ahead");
      EXPECT_EQ(quarantined(t[i]), 0);
    }
    EXPECT_EQ(logged_ops(t[0]), logged_ops(t[1]));
    EXPECT_TRUE(sync::compute_state_hash(t[0].db).value() == sync::compute_state_hash(t[1].db).value())
        << "the two states differ";
  }
}

// A lost device whose clock runs a day or a century ahead edits an entry and meets the
// owner's device, which then edits the same entry. No stamp beyond the drift bound reaches a
// clock: neither through the snapshot the exchange hands over nor through the field the
// owner's edit replaces. A device that syncs only through the relay therefore takes the
// owner's edit at once, and every device takes the lost device's edit once its clock gets
// there.
TEST(SteppedClock, AStampBeyondTheDriftBoundPinsNoClock) {
  constexpr std::int64_t kCenturyMs = 100 * 36'525 * kDayMs / 100;
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    for (const std::int64_t ahead : {kDayMs, kCenturyMs}) {
      SCOPED_TRACE(sync_road_name(road) + ", " + std::to_string(ahead) + " ms ahead");
      ClockedDevices t(3);
      ASSERT_TRUE(t.relay().running());
      Vault& lost = t[0];
      Vault& owner = t[1];
      Vault& relay_only = t[2];
      SyncCircle meeting(road, t.relay().base_url());
      SyncCircle relay(SyncRoad::Relay, t.relay().base_url());
      const auto clocks_within_bound = [&] {
        for (std::size_t i = 0; i < 3; ++i) {
          EXPECT_LE(t[i].clock.wall_time,
                    static_cast<std::uint64_t>(t.clock(i).now_ms()) + crdt::kMaxClockDriftMs)
              << "device " << i;
        }
      };
      const Uuid id = Uuid::random_v4(t.random());
      ASSERT_TRUE(vault::add_entry(owner, id, std::vector<vault::FieldInput>{{"title", "first"}}));
      for (int round = 0; round < 2; ++round) ASSERT_EQ(relay.round({&owner, &lost, &relay_only}), "");

      t.clock(0).advance_ms(ahead);
      ASSERT_TRUE(
          vault::edit_entry(lost, id, std::vector<vault::FieldInput>{{"title", "from the lost one"}}));
      ASSERT_EQ(meeting.round({&lost, &owner}), "");
      clocks_within_bound();
      EXPECT_EQ(entry_title(owner, id), "first") << "the lost device's edit waits for the clock";

      ASSERT_TRUE(vault::edit_entry(owner, id, std::vector<vault::FieldInput>{{"title", "owner"}}));
      clocks_within_bound();
      for (int round = 0; round < 2; ++round) ASSERT_EQ(relay.round({&owner, &relay_only}), "");
      clocks_within_bound();
      EXPECT_EQ(entry_title(relay_only, id), "owner");
      t.reopen(1);
      clocks_within_bound();

      // Once every clock reaches the lost device's stamp, every device holds its edit.
      t.clock(1).advance_ms(ahead);
      t.clock(2).advance_ms(ahead);
      for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(meeting.round({&t[0], &t[1]}), "");
        ASSERT_EQ(relay.round({&t[0], &t[1], &t[2]}), "");
      }
      clocks_within_bound();
      for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        EXPECT_EQ(entry_title(t[i], id), "from the lost one");
        EXPECT_EQ(quarantined(t[i]), 0);
      }
      EXPECT_EQ(logged_ops(t[1]), logged_ops(t[2]));
    }
  }
}

TEST(SteppedClock, DurationText) {
  EXPECT_EQ(duration_text(0), "0d 0h 0m 0s");
  EXPECT_EQ(duration_text(86'700'999), "1d 0h 5m 0s");
  EXPECT_EQ(duration_text(3 * 86'400'000ull + 3'661'000), "3d 1h 1m 1s");
}

}  // namespace
}  // namespace kitewharf::vault_sync
