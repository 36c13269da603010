// Stamps and a folder put back from a copy, over the relay and peer to peer: lost operations
// stamped ahead of the folder's new writes (a clock that ran ahead and was put right) show no
// second copy in use, and an own write that is issued again keeps its stamp, so that a newer
// edit made on another device meanwhile stays the newest everywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vault/entries.h"
#include "core/vault/trash.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/clocked_devices.h"
#include "core/vault_sync/testing/hand_over.h"
#include "core/vault_sync/testing/sync_roads.h"

namespace kitewharf::vault_sync {
namespace {

using testing::ClockedDevices;
using testing::entry_title;
using testing::set_title;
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

void expect_no_notice(Vault& v) {
  auto notices = sync_notices(v);
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty()) << notices->front();
  EXPECT_FALSE(v.own_write_hold.has_value());
}

// The first device's clock runs 4 minutes ahead (within the drift bound, so the others take
// what it writes), its folder having been copied just before; the clock is put right and the
// folder put back, and the person edits. Its lost operations carry later stamps than its new
// write, and that is no sign of another copy: it heals and writes on. The person's edit, made
// after the lost one, stays the newer on every device; an edit made elsewhere later still, on
// a device that took the lost one, stays the newest.
TEST(FolderPutBack, LostOperationsStampedAheadAreNoSecondCopy) {
  struct Case {
    SyncRoad road;
    bool later_elsewhere;
  };
  for (const Case& c : {Case{SyncRoad::Relay, false}, Case{SyncRoad::PeerToPeer, false},
                        Case{SyncRoad::Relay, true}, Case{SyncRoad::PeerToPeer, true}}) {
    SCOPED_TRACE(sync_road_name(c.road) + (c.later_elsewhere ? ", a later edit elsewhere" : ""));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    SyncCircle circle(c.road, t.relay().base_url());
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
    std::string newest = "three";
    if (c.later_elsewhere) {
      t.advance_all(1000);
      ASSERT_TRUE(set_title(t[1], bank, "changed later elsewhere"));
      newest = "changed later elsewhere";
    }
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 4, "heal"));

    for (Vault* v : t.all()) {
      SCOPED_TRACE(v->device_id.to_string());
      expect_no_notice(*v);
      EXPECT_EQ(entry_title(*v, mail), "mail");
      EXPECT_EQ(entry_title(*v, bank), newest);
    }
    EXPECT_FALSE(own_copy_notice(t[0]).value_or("unreadable").has_value());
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
    circle.forget(t[0]);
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

// Peer to peer, the second device is put back from a copy taken before it wrote, and writes
// new versions of its seqs 1 and 2 while the first device holds the lost ones. The first device
// asks first, so the put-back device learns from that request a vector that claims both seqs:
// from then on neither vector says what the other lacks. The states differ at the same
// vector, and that shows the vectors no longer say what goes: the next requests carry the
// whole log, both devices see the other versions at their seqs, and they converge.
TEST(FolderPutBack, NewVersionsAtSeqsThePeerClaimsAreShown) {
  ClockedDevices t(2);
  ASSERT_TRUE(t.relay().running());
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  const Uuid bank = Uuid::random_v4(t.random());
  const Uuid mail = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "first entry"));
  t.copy_folder(1, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(set_title(t[1], bank, "lost edit"));
  ASSERT_TRUE(vault::add_entry(t[1], mail, std::vector<FieldInput>{{"title", "lost mail"}}));
  ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "lost edits"));

  t.put_back(1, "backup");
  circle.forget(t[1]);
  t.advance_all(1000);
  ASSERT_TRUE(set_title(t[1], bank, "two"));
  ASSERT_TRUE(set_title(t[1], bank, "three"));
  ASSERT_EQ(circle.exchange(t[0], t[1]), "");
  for (int round = 0; round < 6; ++round) ASSERT_EQ(circle.round(t.all()), "") << "round " << round;

  EXPECT_EQ(testing::log_and_state(t[1], false), testing::log_and_state(t[0], false));
  for (Vault* v : t.all()) {
    SCOPED_TRACE(v->device_id.to_string().substr(0, 4));
    EXPECT_EQ(entry_title(*v, bank), "three");
    EXPECT_EQ(entry_title(*v, mail), "lost mail");
  }
}

// The folder is put back and the person edits at once, on a clock that has not moved since the
// copy: the edit takes the very stamp the lost edit of the same field took. Issued again, it
// takes the next stamp above the lost one, not the time it is issued at, so that an edit made
// elsewhere a minute later still wins everywhere; without one, the person's edit does.
TEST(FolderPutBack, AnEditIssuedAgainAtATakenStampStaysBelowANewerEditMadeElsewhere) {
  struct Case {
    SyncRoad road;
    bool later_elsewhere;
  };
  for (const Case& c : {Case{SyncRoad::Relay, true}, Case{SyncRoad::PeerToPeer, true},
                        Case{SyncRoad::Relay, false}, Case{SyncRoad::PeerToPeer, false}}) {
    SCOPED_TRACE(sync_road_name(c.road) + (c.later_elsewhere ? ", a later edit elsewhere" : ""));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    SyncCircle circle(c.road, t.relay().base_url());
    const Uuid bank = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "first entry"));
    t.copy_folder(0, "backup");
    ASSERT_TRUE(set_title(t[0], bank, "lost edit"));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "lost edit"));

    t.put_back(0, "backup");
    ASSERT_TRUE(set_title(t[0], bank, "edited on the put-back device"));
    std::string newest = "edited on the put-back device";
    t.advance_all(60 * 1000);
    if (c.later_elsewhere) {
      ASSERT_TRUE(set_title(t[1], bank, "changed later elsewhere"));
      newest = "changed later elsewhere";
    }
    // The program starts again on the folder put back: what it remembered of its peer is gone.
    SyncCircle restarted(c.road, t.relay().base_url());
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, restarted, 4, "heal"));
    for (Vault* v : t.all()) {
      SCOPED_TRACE(v->device_id.to_string());
      expect_no_notice(*v);
      EXPECT_EQ(entry_title(*v, bank), newest);
    }
  }
}

// The clock ran ahead while the person edited and was put right; the folder keeps counting from
// that stamp, so a copy of it made then and the folder itself stamp their next edits alike. The
// folder edits once more and is put back from the copy, where the person edits twice: the first
// of those takes the lost edit's very stamp and is raised above it, past the second one's stamp.
// The second, the person's last edit, is issued again above: it stays the newest everywhere.
TEST(FolderPutBack, AChangeRaisedAboveTheLostPastLeavesTheLastEditNewest) {
  for (const std::size_t devices : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(devices) + " device(s)");
    ClockedDevices t(devices);
    ASSERT_TRUE(t.relay().running());
    SyncCircle circle(SyncRoad::Relay, t.relay().base_url());
    const Uuid bank = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 1, "first entry"));
    t.clock(0).advance_ms(4 * 60 * 1000);
    ASSERT_TRUE(set_title(t[0], bank, "ahead"));
    t.clock(0).advance_ms(-4 * 60 * 1000);
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 1, "ahead"));
    t.copy_folder(0, "backup");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "lost"));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 1, "lost"));

    t.put_back(0, "backup");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "two"));
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "three"));
    ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 3, "heal"));
    for (Vault* v : t.all()) {
      SCOPED_TRACE(v->device_id.to_string());
      expect_no_notice(*v);
      EXPECT_EQ(entry_title(*v, bank), "three");
    }
  }
}

// The put-back device creates an entry, deletes it and restores it from the trash before it
// meets the device that holds its lost operation at seq 1. The restore is a Create of the very
// content the first Create made, stamped later; the first Create, set aside at the forked seq,
// still carries the entry's creation time, which the restore does not: it is issued again, and
// both devices end with one state and the entry's first creation time.
TEST(FolderPutBack, ACreateSetAsideKeepsTheCreationTimeARestoreDoesNotCarry) {
  ClockedDevices t(2);
  ASSERT_TRUE(t.relay().running());
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 2, "paired"));
  t.copy_folder(1, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(
      vault::add_entry(t[1], Uuid::random_v4(t.random()), std::vector<FieldInput>{{"title", "lost"}}));
  ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 1, "lost entry"));

  t.put_back(1, "backup");
  circle.forget(t[1]);
  t.advance_all(1000);
  const Uuid bank = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[1], bank, std::vector<FieldInput>{{"title", "bank"}}));
  const std::int64_t created = t.clock(1).now_ms();
  t.advance_all(1000);
  ASSERT_TRUE(vault::tombstone_entry(t[1], bank));
  t.advance_all(1000);
  ASSERT_TRUE(vault::restore_from_trash(t[1], bank, false));
  ASSERT_NO_FATAL_FAILURE(sync_rounds(t, circle, 4, "heal"));

  EXPECT_EQ(testing::log_and_state(t[1], false), testing::log_and_state(t[0], false));
  for (Vault* v : t.all()) {
    SCOPED_TRACE(v->device_id.to_string().substr(0, 4));
    expect_no_notice(*v);
    EXPECT_EQ(entry_title(*v, bank), "bank");
    auto stmt = v->db.prepare("SELECT created_at FROM entries WHERE id = ?1");
    ASSERT_TRUE(stmt && stmt->bind_text(1, bank.to_string()) && *stmt->step());
    EXPECT_EQ(stmt->column_int64(0), created);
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

// One device that syncs over the relay alone, with an entry "bank" (title and username) that
// the relay holds.
class FolderPutBackOverTheRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.relay().running());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "bank"}, {"username", "me"}}));
    ASSERT_TRUE(testing::relay_sync_once(t[0], url));
  }
  // An edit of one field a second after the last step.
  void edit(const char* field, const char* value) {
    t.advance_all(1000);
    ASSERT_TRUE(vault::edit_entry(t[0], bank, std::vector<FieldInput>{{field, value}}));
  }

  ClockedDevices t{1};
  std::string url = t.relay().base_url();
  Uuid bank = Uuid::random_v4(t.random());
};

// One device over the relay: its lost edit of a field, stamped ahead, is the relay's copy of a
// seq the device writes anew after the put-back, and the person then edits that field twice.
// The device pushes its new operations (the relay keeps the lost one at the first seq and
// takes the others), then pulls: it takes back the lost edit at that seq and the later two as
// it holds them. Stamped ahead of them, the lost edit would pass both: they are issued again
// above it, so that the person's last edit stays the value.
TEST_F(FolderPutBackOverTheRelay, ALostEditStampedAheadTakenBackBelowLaterEditsOfItsFieldStaysOlder) {
  t.copy_folder(0, "backup");
  t.clock(0).advance_ms(4 * 60 * 1000);
  ASSERT_NO_FATAL_FAILURE(edit("username", "lost, stamped ahead"));
  ASSERT_TRUE(testing::relay_sync_once(t[0], url));
  t.clock(0).advance_ms(-4 * 60 * 1000);

  t.put_back(0, "backup");
  ASSERT_NO_FATAL_FAILURE(edit("title", "new title"));  // at the lost edit's seq
  ASSERT_NO_FATAL_FAILURE(edit("username", "later"));
  ASSERT_NO_FATAL_FAILURE(edit("username", "last"));
  for (int sync = 0; sync < 3; ++sync) {
    ASSERT_TRUE(testing::relay_sync_once(t[0], url)) << sync;
    testing::expect_own_ops_invariants(t.all(), "sync " + std::to_string(sync));
  }
  expect_no_notice(t[0]);
  EXPECT_EQ(entry_title(t[0], bank), "new title");
  auto content = vault::get_entry_content(t[0], bank);
  ASSERT_TRUE(content && *content);
  const auto username = (*content)->fields.find("username");
  ASSERT_NE(username, (*content)->fields.end());
  const auto bytes = username->second.value.span();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "last");
}

// One device over the relay, whose clock ran ahead and was put right before its folder was
// copied: both lineages count on from the same stamp floor, so that the edit the folder writes
// anew after the put-back carries the very stamp of the lost one at its seq. Its program starts
// again before the relay shows it the fork; issued again, the new edit takes the next free
// stamp, above a later edit of its field that the log keeps: that one goes again above it, so
// that the later edit stays the value.
TEST_F(FolderPutBackOverTheRelay, AnEditIssuedAgainPastItsTakenStampKeepsTheLaterEditOfItsFieldNewer) {
  t.clock(0).advance_ms(4 * 60 * 1000);
  ASSERT_NO_FATAL_FAILURE(edit("username", "ahead"));
  ASSERT_TRUE(testing::relay_sync_once(t[0], url));
  t.clock(0).advance_ms(-4 * 60 * 1000);

  t.copy_folder(0, "backup");
  ASSERT_NO_FATAL_FAILURE(edit("username", "lost"));
  ASSERT_TRUE(testing::relay_sync_once(t[0], url));
  t.put_back(0, "backup");
  ASSERT_NO_FATAL_FAILURE(edit("title", "new"));  // the lost edit's seq and stamp
  ASSERT_NO_FATAL_FAILURE(edit("title", "newer"));
  t.reopen(0);
  for (int sync = 0; sync < 3; ++sync) {
    ASSERT_TRUE(testing::relay_sync_once(t[0], url)) << sync;
    testing::expect_own_ops_invariants(t.all(), "sync " + std::to_string(sync));
  }
  expect_no_notice(t[0]);
  EXPECT_EQ(entry_title(t[0], bank), "newer");
}

}  // namespace
}  // namespace kitewharf::vault_sync
