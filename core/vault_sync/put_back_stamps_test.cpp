// Stamps and a folder put back from a copy, over the relay and peer to peer: lost operations
// stamped ahead of the folder's new writes (a clock that ran ahead and was put right) show no
// second copy in use, and an own write that is issued again keeps its stamp, so that a newer
// edit made on another device meanwhile stays the newest everywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vault/entries.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/clocked_devices.h"
#include "core/vault_sync/testing/hand_over.h"
#include "core/vault_sync/testing/sync_roads.h"

namespace kitewharf::vault_sync {
namespace {

using testing::ClockedDevices;
using testing::entry_title;
using testing::sync_road_name;
using testing::SyncCircle;
using testing::SyncRoad;
using vault::FieldInput;
using vault::Vault;

// Rounds of the circle, the invariants checked after each.
void sync_rounds(ClockedDevices& t, SyncCircle& circle, int rounds, const std::string& step) {
  for (int round = 0; round < rounds; ++round) {
    ASSERT_EQ(circle.round(t.all()), "") << step << ", round " << round;
    testing::expect_own_ops_invariants(t.all(), step + ", round " + std::to_string(round));
  }
}

Status set_title(Vault& v, const Uuid& id, const std::string& title) {
  return vault::edit_entry(v, id, std::vector<FieldInput>{{"title", title}});
}

void expect_no_notice(Vault& v) {
  auto notices = sync_notices(v);
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty()) << notices->front();
  EXPECT_FALSE(v.own_write_hold.has_value());
}

// The first device's clock runs 4 minutes ahead (within the drift bound, so the others take
// what it writes), its folder having been copied just before; the clock is put right and the
// folder put back, and the person edits. Its lost operations carry later stamps than its new
// write, and that is no sign of another copy: it heals and writes on.
TEST(FolderPutBack, LostOperationsStampedAheadAreNoSecondCopy) {
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    SCOPED_TRACE(sync_road_name(road));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    SyncCircle circle(road, t.relay().base_url());
    const Uuid bank = Uuid::random_v4(t.random());
    const Uuid mail = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "first entry"));

    t.copy_folder(0, "backup");
    t.clock(0).advance_ms(4 * 60 * 1000);
    ASSERT_TRUE(set_title(t[0], bank, "two"));
    ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "clock ahead"));
    ASSERT_EQ(entry_title(t[1], mail), "mail");

    t.clock(0).advance_ms(-4 * 60 * 1000);
    t.advance_all(1000);
    t.put_back(0, "backup");
    testing::expect_own_ops_invariants(t.all(), "put back");
    ASSERT_TRUE(set_title(t[0], bank, "three"));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 4, "heal"));

    for (Vault* v : t.all()) {
      SCOPED_TRACE(v->device_id.to_string());
      expect_no_notice(*v);
      EXPECT_EQ(entry_title(*v, mail), "mail");
    }
    EXPECT_FALSE(own_copy_notice(t[0]).value_or("unreadable").has_value());
    // The lost edit was stamped later than the new one, so it stays; the device writes on.
    EXPECT_EQ(entry_title(t[0], bank), entry_title(t[1], bank));
    ASSERT_TRUE(set_title(t[0], bank, "four"));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "written on"));
    for (Vault* v : t.all()) EXPECT_EQ(entry_title(*v, bank), "four");
  }
}

// The put-back device edits an entry, and a while later another device changes the same
// field before the put-back device learns of what it lost. Issued again, the older edit
// must not beat the newer one anywhere.
TEST(FolderPutBack, ANewerEditMadeElsewhereStaysTheNewest) {
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    SCOPED_TRACE(sync_road_name(road));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    SyncCircle circle(road, t.relay().base_url());
    const Uuid bank = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "old password"}}));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "first entry"));
    t.copy_folder(0, "backup");
    t.advance_all(1000);
    const Uuid mail = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "lost entry"));

    t.put_back(0, "backup");
    circle.forget(&t[0]);
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "edited on the put-back device"));
    t.advance_all(60 * 1000);
    ASSERT_TRUE(set_title(t[1], bank, "changed later elsewhere"));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 4, "heal"));

    for (Vault* v : t.all()) {
      SCOPED_TRACE(v->device_id.to_string());
      expect_no_notice(*v);
      EXPECT_EQ(entry_title(*v, mail), "mail");
      EXPECT_EQ(entry_title(*v, bank), "changed later elsewhere");
    }
  }
}

// Two live copies of one folder each edit the entry, and a third device changes it later than
// both: whichever copy sets its edit aside and issues it again, the newest edit stays.
TEST(TwoLiveCopies, ANewerEditMadeElsewhereStaysTheNewest) {
  for (const SyncRoad road : {SyncRoad::PeerToPeer, SyncRoad::Relay}) {
    SCOPED_TRACE(sync_road_name(road));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    SyncCircle circle(road, t.relay().base_url());
    const Uuid bank = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "old password"}}));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "first entry"));
    t.copy_folder(0, "copy");
    const std::size_t copy = t.add_from_copy("copy");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "edited on the first copy"));
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[copy], bank, "edited on the second copy"));
    t.advance_all(60 * 1000);
    ASSERT_TRUE(set_title(t[1], bank, "changed later elsewhere"));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 4, "heal"));
    for (Vault* v : t.all()) {
      SCOPED_TRACE(v->device_id.to_string());
      EXPECT_EQ(entry_title(*v, bank), "changed later elsewhere");
    }
  }
}

}  // namespace
}  // namespace kitewharf::vault_sync
