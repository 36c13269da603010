// A device whose folder is put back from a copy, and two live copies of one folder, over the
// relay and peer to peer: the device takes back the operations of its own id that the others
// hold, issues its own refused ones again above them, and no edit is lost; a second copy that
// writes as the same device is found out and reported.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/vault/entries.h"
#include "core/vault/local_write.h"
#include "core/vault/settings.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/clocked_devices.h"
#include "core/vault_sync/testing/hand_over.h"
#include "core/vault_sync/testing/joined_device.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

using testing::ClockedDevices;
using testing::entry_title;
using testing::log_and_state;
using testing::set_title;
using testing::sync_road_name;
using testing::SyncCircle;
using testing::SyncRoad;
using vault::FieldInput;
using vault::Vault;

// After the put-back has healed: the device shows both entries as they were last edited,
// holds no writes back and reports nothing.
void expect_healed(Vault& v, const Uuid& bank, const std::string& bank_title, const Uuid& mail) {
  SCOPED_TRACE(v.device_id.to_string());
  testing::expect_own_ops_invariants({&v}, "healed");
  EXPECT_EQ(entry_title(v, bank), bank_title);
  EXPECT_EQ(entry_title(v, mail), "mail");
  EXPECT_FALSE(v.own_write_hold.has_value());
  auto notices = sync_notices(v);
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty()) << notices->front();
}

// One peer-to-peer exchange from `requester`, which knows `responder` as a member (its first
// request admitted) and takes it for a peer that holds all it would send (as a running program
// remembers from the last exchange), answered with one operation per answer.
void exchange_one_op_per_answer(Vault& requester, Vault& responder) {
  PeerKnowledge known, back;
  testing::admit_first_request(responder, requester, back, known);
  ASSERT_EQ(known.member, responder.device_id);
  const auto peer_vv = vault::local_version_vector(responder);
  ASSERT_TRUE(peer_vv);
  known.vv = *peer_vv;
  known.whole_log_due = false;  // a full request went to it before
  ExchangeLimits one_at_a_time;
  one_at_a_time.ops_bytes = 1;
  ASSERT_EQ(testing::request_once(requester, responder, known, back, nullptr, one_at_a_time), "");
}

TEST(FolderPutBack, EditAfterwardsReachesEveryDevice) {
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    SCOPED_TRACE(sync_road_name(road));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    SyncCircle circle(road, t.relay().base_url());
    const Uuid bank = Uuid::random_v4(t.random());
    const Uuid mail = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");

    // A backup of the first device's folder; then it goes on and everyone sees that.
    t.copy_folder(0, "backup");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "two"));
    ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
    for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
    ASSERT_EQ(entry_title(t[1], mail), "mail");

    // The folder is put back from the backup, and the person edits: the new operation takes a
    // seq the others already hold.
    t.put_back(0, "backup");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "three"));
    for (int round = 0; round < 4; ++round) ASSERT_EQ(circle.round(t.all()), "");

    for (Vault* v : t.all()) expect_healed(*v, bank, "three", mail);
    EXPECT_EQ(log_and_state(t[0]), log_and_state(t[1]));
    // The device writes on as before, and that reaches the other one too.
    ASSERT_TRUE(set_title(t[0], bank, "four"));
    for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
    EXPECT_EQ(entry_title(t[1], bank), "four");
    EXPECT_EQ(log_and_state(t[0]), log_and_state(t[1]));
  }
}

TEST(FolderPutBack, WritesWaitUntilTheOwnOperationsAreBack) {
  // An answer that carries only part of the operations (here one per message) shows the
  // device that others hold more of its own than it took back yet: until the rest comes, a
  // new change would reuse a seq.
  ClockedDevices t(2);
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  const Uuid bank = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  ASSERT_EQ(circle.round(t.all()), "");
  t.copy_folder(0, "backup");
  ASSERT_TRUE(set_title(t[0], bank, "two"));
  ASSERT_TRUE(set_title(t[0], bank, "three"));
  ASSERT_EQ(circle.round(t.all()), "");
  t.put_back(0, "backup");
  ASSERT_TRUE(set_title(t[0], bank, "four"));
  // Only the answer shows the device its lost seqs.
  ASSERT_NO_FATAL_FAILURE(exchange_one_op_per_answer(t[0], t[1]));

  const Status refused = set_title(t[0], bank, "five");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::RollbackDetected);
  auto notices = sync_notices(t[0]);
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_TRUE(notices->front().starts_with("rollback detected: expected seq >= ")) << notices->front();
  // The hold outlives a reopening.
  t.reopen(0);
  EXPECT_FALSE(set_title(t[0], bank, "five"));

  for (int round = 0; round < 3; ++round) ASSERT_EQ(circle.round(t.all()), "");
  ASSERT_TRUE(set_title(t[0], bank, "five"));
  for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
  EXPECT_EQ(entry_title(t[1], bank), "five");
  EXPECT_EQ(log_and_state(t[0]), log_and_state(t[1]));
}

// Two peers holding different amounts of what the put-back device lost: what the first showed
// is kept, so that meeting the second, which holds less, does not have the device issue its
// own operations again at seqs the first holds (each would be a fork there).
TEST(FolderPutBack, APeerHoldingLessLetsNothingBeIssuedAtSeqsAnotherHolds) {
  ClockedDevices t(3);
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  const Uuid bank = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  ASSERT_EQ(circle.round(t.all()), "");
  t.copy_folder(0, "backup");
  for (const char* title : {"two", "three", "three and a half"}) ASSERT_TRUE(set_title(t[0], bank, title));
  ASSERT_EQ(circle.round({&t[0], &t[1]}), "");  // only the second device holds them
  t.put_back(0, "backup");
  std::ostringstream diagnostics;
  for (Vault* device : t.all()) device->services.diagnostics = &diagnostics;
  ASSERT_TRUE(set_title(t[0], bank, "four"));
  // One operation per answer: the device learns that the peer holds up to its seq 4 and gets
  // back its seq 3, which waits for the seq 2 it lacks.
  ASSERT_NO_FATAL_FAILURE(exchange_one_op_per_answer(t[0], t[1]));
  // The third device holds the put-back device's operations only up to the copy, and has a
  // change of its own to send.
  const Uuid mail = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[2], mail, std::vector<FieldInput>{{"title", "mail"}}));
  ASSERT_EQ(circle.round({&t[0], &t[2]}), "");
  const Status refused = set_title(t[0], bank, "five");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::RollbackDetected);

  for (int round = 0; round < 3; ++round) ASSERT_EQ(circle.round(t.all()), "");
  for (Vault* device : t.all()) EXPECT_EQ(entry_title(*device, bank), "four");
  EXPECT_EQ(log_and_state(t[0]), log_and_state(t[1]));
  EXPECT_EQ(log_and_state(t[0]), log_and_state(t[2]));
  // A heal that reconciles is no state that syncing cannot reconcile.
  EXPECT_EQ(diagnostics.str().find("syncing cannot reconcile it"), std::string::npos) << diagnostics.str();
}

// Peer to peer and over the relay: the put-back device's new operation reaches the relay first
// (which held none of its lost ones) and comes back as it was pushed, which confirms it there;
// the peer that holds the lost one at that seq still shows it a fork, and the device issues its
// own again above.
TEST(FolderPutBack, ACopyTheRelayConfirmedStillMeetsThePeersFork) {
  ClockedDevices t(2);
  ASSERT_TRUE(t.relay().running());
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  const Uuid bank = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  ASSERT_EQ(circle.round(t.all()), "");
  t.copy_folder(0, "backup");
  ASSERT_TRUE(set_title(t[0], bank, "two"));
  ASSERT_EQ(circle.round(t.all()), "");
  t.put_back(0, "backup");
  ASSERT_TRUE(set_title(t[0], bank, "three"));
  ASSERT_TRUE(testing::relay_sync_once(t[0], t.relay().base_url()));
  ASSERT_TRUE(testing::relay_sync_once(t[0], t.relay().base_url()));

  // The program starts again on the folder put back: what it remembered of its peers is gone.
  SyncCircle restarted(SyncRoad::PeerToPeer, t.relay().base_url());
  for (int round = 0; round < 3; ++round) ASSERT_EQ(restarted.round(t.all()), "");
  EXPECT_EQ(entry_title(t[0], bank), "three");
  EXPECT_EQ(entry_title(t[1], bank), "three");
  EXPECT_EQ(log_and_state(t[0]), log_and_state(t[1]));
}

// Both roads: the put-back device's new operation reaches the relay, and from there a device
// that syncs through the relay only and one that syncs both ways, before the put-back device
// meets the peer that holds its lost operation at that seq (which went nowhere else). The
// relay keeps the first copy of each seq, so those two hold the new version there for good
// and the peer the lost one. The put-back device issues both again above, the lost one with
// its own stamps: every device ends with both edits and the same entries (each keeps the
// version it took first at that seq). Meeting the device that holds the new version there
// afterwards, the put-back device takes that copy for what it is, a fork it settled, not for
// a second copy of its folder in use: its writes go on.
TEST(FolderPutBack, ALostOperationOnlyAPeerHeldReachesTheDevicesThatTookTheNewOne) {
  ClockedDevices t(4);
  ASSERT_TRUE(t.relay().running());
  const std::string url = t.relay().base_url();
  SyncCircle peers(SyncRoad::PeerToPeer, url);
  SyncCircle relay(SyncRoad::Relay, url);
  Vault& peer = t[1];
  Vault& relay_only = t[2];
  Vault& both = t[3];
  const Uuid bank = Uuid::random_v4(t.random());
  const Uuid mail = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  ASSERT_EQ(peers.round({&t[0], &peer, &both}), "");
  for (int round = 0; round < 2; ++round) ASSERT_EQ(relay.round(t.all()), "");

  t.copy_folder(0, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
  ASSERT_EQ(peers.round({&t[0], &peer}), "");  // only the peer holds it

  t.put_back(0, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(set_title(t[0], bank, "two"));
  for (Vault* v : {&t[0], &relay_only, &both}) ASSERT_TRUE(testing::relay_sync_once(*v, url));
  ASSERT_EQ(entry_title(relay_only, bank), "two");

  // The program starts again on the folder put back: what it remembered of its peers is gone.
  SyncCircle restarted(SyncRoad::PeerToPeer, url);
  const auto heal = [&] {
    for (int round = 0; round < 3; ++round) {
      t.advance_all(1000);
      ASSERT_EQ(restarted.round({&t[0], &peer}), "");
      ASSERT_EQ(relay.round(t.all()), "");
      ASSERT_EQ(restarted.round({&t[0], &both}), "");
      ASSERT_EQ(restarted.round({&peer, &both}), "");
    }
  };
  ASSERT_NO_FATAL_FAILURE(heal());
  ASSERT_TRUE(set_title(t[0], bank, "three"));
  ASSERT_NO_FATAL_FAILURE(heal());
  for (Vault* v : t.all()) {
    expect_healed(*v, bank, "three", mail);
    EXPECT_EQ(log_and_state(*v, false), log_and_state(peer, false));
  }
  EXPECT_EQ(log_and_state(t[0]), log_and_state(peer));
  EXPECT_EQ(log_and_state(relay_only), log_and_state(both));
}

// The device's folder put back, peer to peer: one peer holds the lost operations; another took
// the device's new one at the first of those seqs and then the second lost one above it from the
// first peer, and a third took both from it and showed them to the device with its whole log. Every counter
// then agrees while two peers hold different operations at one seq, so each is sent nothing of the other's.
// The device, holding an operation of its lost past above one it wrote since the folder was put back, sends
// its own operations from there to every peer until one shows it the other version, and issues both again
// above: every device ends with every entry and the same state.
TEST(FolderPutBack, ALostOperationTakenAboveANewOneStillBringsTheLostOnesBelow) {
  ClockedDevices t(4);
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  Vault& took_new = t[1];
  Vault& passed_on = t[2];
  Vault& kept_lost = t[3];
  std::map<std::string, Uuid> ids;
  for (const char* title : {"base", "lost one", "lost two", "new"}) ids[title] = Uuid::random_v4(t.random());
  const auto add = [&](const char* title) {
    ASSERT_TRUE(vault::add_entry(t[0], ids[title], std::vector<FieldInput>{{"title", title}}));
  };
  ASSERT_NO_FATAL_FAILURE(add("base"));
  for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");

  t.copy_folder(0, "backup");
  t.advance_all(1000);
  ASSERT_NO_FATAL_FAILURE(add("lost one"));
  ASSERT_NO_FATAL_FAILURE(add("lost two"));
  ASSERT_EQ(circle.exchange(t[0], kept_lost), "");

  t.put_back(0, "backup");
  circle.forget(t[0]);  // the program starts again on the folder put back
  t.advance_all(1000);
  ASSERT_NO_FATAL_FAILURE(add("new"));
  ASSERT_EQ(circle.exchange(t[0], took_new), "");
  ASSERT_EQ(circle.exchange(took_new, kept_lost), "");  // "lost two", above "new"
  ASSERT_EQ(circle.exchange(passed_on, took_new), "");
  // Its program started again, the third peer sends its whole log: the device sees its new
  // operation as it holds it, and takes "lost two" back above it.
  circle.forget(passed_on);
  ASSERT_EQ(circle.exchange(passed_on, t[0]), "");
  ASSERT_EQ(circle.exchange(kept_lost, t[0]), "");  // counters agree: nothing goes either way

  for (int round = 0; round < 4; ++round) {
    t.advance_all(1000);
    ASSERT_EQ(circle.round(t.all()), "");
  }
  for (Vault* v : t.all()) {
    SCOPED_TRACE(v->device_id.to_string());
    for (const auto& [title, id] : ids) EXPECT_EQ(entry_title(*v, id), title);
    EXPECT_FALSE(v->own_write_hold.has_value());
    EXPECT_EQ(log_and_state(*v, false), log_and_state(t[0], false));
  }
  testing::expect_own_ops_invariants(t.all(), "healed");
}

// How many Create operations for `id` the device's op log holds.
std::int64_t logged_creates(Vault& v, const Uuid& id) {
  auto stmt = v.db.prepare("SELECT COUNT(*) FROM op_log WHERE entry_id = ?1 AND op_type = ?2");
  EXPECT_TRUE(stmt);
  if (!stmt || !stmt->bind_text(1, id.to_string()) ||
      !stmt->bind_int64(2, records::op_type_code(records::OpType::Create)) || !*stmt->step())
    return -1;
  return stmt->column_int64(0);
}

// The lost operation went to one peer, the device's new ones at those seqs to another. Meeting
// the first, the device takes the lost one back at its seq and issues it again above, with its
// new ones; meeting the second, which holds the new ones at the seqs just issued again, it sets
// that copy of the lost one aside. The lost one at its own seq is no reason to drop the copy:
// the second peer keeps the new version there for good, and only a copy above brings it the
// lost entry.
TEST(FolderPutBack, ALostOperationSetAsideAgainStillReachesThePeerThatKeptTheNewOne) {
  ClockedDevices t(3);
  Vault& lost_holder = t[1];
  Vault& new_holder = t[2];
  const Uuid bank = Uuid::random_v4(t.random());
  const Uuid lost = Uuid::random_v4(t.random());
  const Uuid mail = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  SyncCircle peers(SyncRoad::PeerToPeer, t.relay().base_url());
  ASSERT_EQ(peers.round(t.all()), "");

  t.copy_folder(0, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(vault::add_entry(t[0], lost, std::vector<FieldInput>{{"title", "lost"}}));
  testing::PeerMemory to_lost_holder;
  ASSERT_EQ(testing::exchange_once(t[0], lost_holder, to_lost_holder), "");

  t.put_back(0, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
  ASSERT_TRUE(set_title(t[0], bank, "two"));
  testing::PeerMemory to_new_holder;
  ASSERT_EQ(testing::exchange_once(t[0], new_holder, to_new_holder), "");

  // Each peer in turn asks the device: the first hands it the lost operation, the second its
  // new ones at the seqs just issued again.
  for (Vault* peer : {&lost_holder, &new_holder}) {
    t.advance_all(1000);
    testing::PeerMemory memory;
    const std::string answered = testing::exchange_once(*peer, t[0], memory);
    EXPECT_TRUE(answered.empty() || answered == kDivergedWithoutSnapshot) << answered;
  }
  SyncCircle restarted(SyncRoad::PeerToPeer, t.relay().base_url());
  for (int round = 0; round < 3; ++round) {
    t.advance_all(1000);
    ASSERT_EQ(restarted.round(t.all()), "");
  }
  for (Vault* v : t.all()) {
    expect_healed(*v, bank, "two", mail);
    EXPECT_EQ(entry_title(*v, lost), "lost");
    EXPECT_GE(logged_creates(*v, lost), 1) << "no logged operation creates the lost entry";
    EXPECT_EQ(log_and_state(*v, false), log_and_state(t[0], false));
  }
}

// Both roads: the put-back device's lost operation went to the relay alone, and from there to a
// device that syncs through the relay only. After the put-back, a peer takes the device's new
// operation at that seq first, and the peer's request confirms it up to there; the relay keeps
// the lost one. The device's pull still asks for its own operations from the last one the relay
// showed as they are here, so the relay's copy shows it the fork: it issues both versions again
// above, and every device ends with both edits and the same entries. A copy of the folder made
// before the device kept that record at all asks from seq 1 once, with the same end.
TEST(FolderPutBack, ALostOperationOnlyTheRelayHeldReachesThePeerThatTookTheNewOne) {
  for (const bool record_kept : {true, false}) {
    SCOPED_TRACE(record_kept ? "relay record kept" : "no relay record in the copy");
    ClockedDevices t(3);
    ASSERT_TRUE(t.relay().running());
    const std::string url = t.relay().base_url();
    SyncCircle peers(SyncRoad::PeerToPeer, url);
    SyncCircle relay(SyncRoad::Relay, url);
    Vault& peer = t[1];
    Vault& relay_only = t[2];
    const Uuid bank = Uuid::random_v4(t.random());
    const Uuid mail = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_EQ(peers.round({&t[0], &peer}), "");
    for (int round = 0; round < 2; ++round) ASSERT_EQ(relay.round(t.all()), "");

    t.copy_folder(0, "backup");
    t.advance_all(1000);
    ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
    for (Vault* v : {&t[0], &relay_only}) ASSERT_TRUE(testing::relay_sync_once(*v, url));
    ASSERT_EQ(entry_title(relay_only, mail), "mail");

    t.put_back(0, "backup");
    if (!record_kept) {
      auto forget = t[0].db.prepare("DELETE FROM vault_meta WHERE key = ?1");
      ASSERT_TRUE(forget);
      ASSERT_TRUE(forget->bind_text(1, kMetaOwnSeqRelaySeen));
      ASSERT_TRUE(forget->run());
    }
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "two"));
    // The program starts again on the folder put back: what it remembered of its peers is gone.
    SyncCircle restarted(SyncRoad::PeerToPeer, url);
    ASSERT_EQ(restarted.round({&t[0], &peer}), "");
    ASSERT_EQ(entry_title(peer, bank), "two");

    for (int round = 0; round < 3; ++round) {
      t.advance_all(1000);
      ASSERT_EQ(relay.round(t.all()), "");
      ASSERT_EQ(restarted.round({&t[0], &peer}), "");
    }
    for (Vault* v : t.all()) {
      expect_healed(*v, bank, "two", mail);
      EXPECT_EQ(log_and_state(*v, false), log_and_state(peer, false));
    }
    EXPECT_EQ(log_and_state(t[0]), log_and_state(relay_only));
  }
}

// Through the relay, which keeps the first copy of each seq and so never answers a push of a
// seq it holds: the put-back device's pull asks for its own operations from the last one a
// batch showed as they are here, so the relay's copies show it what it lost.
TEST(FolderPutBack, OverTheRelayAlonePutBackDeviceSeesWhatItLost) {
  ClockedDevices t(2);
  ASSERT_TRUE(t.relay().running());
  SyncCircle circle(SyncRoad::Relay, t.relay().base_url());
  const Uuid bank = Uuid::random_v4(t.random());
  const Uuid mail = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
  t.copy_folder(0, "backup");
  ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
  for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
  // Put back, and as many new changes as the relay holds lost ones: its counter shows nothing
  // above the log.
  t.put_back(0, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(set_title(t[0], bank, "two"));
  for (int round = 0; round < 3; ++round) ASSERT_EQ(circle.round(t.all()), "");
  for (Vault* v : t.all()) {
    SCOPED_TRACE(v->device_id.to_string());
    EXPECT_EQ(entry_title(*v, mail), "mail");
    EXPECT_EQ(entry_title(*v, bank), "two");
    EXPECT_EQ(log_and_state(*v), log_and_state(t[1]));
  }
}

// A device paired by one whose folder is then put back from a copy made before the pairing
// holds the only copy of its own admission. Peer to peer its request carries that DeviceAuth:
// the put-back device admits it by its own signature (the request's statement verifying under
// the key it names, for that connection) and takes it back as its own operation, and every
// device ends trusting the new one and holding its entry.
TEST(FolderPutBack, ADevicePairedJustBeforeIsTakenBackFromTheOnlyCopyOfItsAdmission) {
  ClockedDevices t(2);
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  const Uuid bank = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "bank"}}));
  ASSERT_EQ(circle.round(t.all()), "");
  t.copy_folder(1, "backup");
  kitewharf::testing::TempDir joined_dir;
  Vault joined = testing::make_joined_device(t[1], joined_dir.path() / "joined", t.services(1));
  joined.inactivity_timeout.reset();
  t.put_back(1, "backup");
  t.advance_all(1000);
  const Uuid phone = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(joined, phone, std::vector<FieldInput>{{"title", "phone"}}));

  std::vector<Vault*> devices = t.all();
  devices.push_back(&joined);
  for (int round = 0; round < 4; ++round) ASSERT_EQ(circle.round(devices), "") << "round " << round;
  for (Vault* v : devices) {
    SCOPED_TRACE(v->device_id.to_string());
    EXPECT_EQ(entry_title(*v, phone), "phone");
    EXPECT_EQ(log_and_state(*v), log_and_state(joined));
  }
}

// The put-back device meets two devices, each showing it another version of seq 4: a peer that
// holds the lost one there and the lost one above it, which the device took from the relay,
// has it set aside its new one and take back both (the peer shows its copies from the fork on),
// and issue both versions of seq 4 again above; then a device that took the new one from the
// relay shows it that version at seq 4 again. The lost operation at seq 4 came from the others,
// not from a write of this folder's, so that the new one, written after it, is no sign of a
// second writer: the device writes on and reports nothing.
TEST(FolderPutBack, TakenBackInTwoStepsIsNoSecondCopy) {
  ClockedDevices t(3);
  ASSERT_TRUE(t.relay().running());
  const std::string url = t.relay().base_url();
  SyncCircle relay(SyncRoad::Relay, url);
  Vault& peer = t[1];
  Vault& relay_side = t[2];
  const Uuid bank = Uuid::random_v4(t.random());
  const Uuid mail = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  SyncCircle peers(SyncRoad::PeerToPeer, url);
  for (int round = 0; round < 2; ++round) ASSERT_EQ(relay.round(t.all()), "");
  ASSERT_EQ(peers.round(t.all()), "");

  t.copy_folder(0, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(set_title(t[0], bank, "two"));
  ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
  testing::PeerMemory sent;
  ASSERT_EQ(testing::exchange_once(t[0], peer, sent), "");  // only the peer holds them
  const std::uint64_t lost_from = t[0].last_seq - 1;

  t.put_back(0, "backup");
  t.advance_all(1000);
  ASSERT_TRUE(set_title(t[0], bank, "three"));
  ASSERT_EQ(t[0].last_seq, lost_from);
  // The relay takes the new version of that seq, and the peer hands it the lost one above it;
  // the device takes that one back from the relay, above its new one.
  for (Vault* v : {&t[0], &peer, &relay_side, &t[0]}) ASSERT_TRUE(testing::relay_sync_once(*v, url));
  ASSERT_EQ(t[0].last_seq, lost_from + 1);

  // The program starts again on the folder put back: what it remembered of its peers is gone.
  testing::PeerMemory to_peer;
  ASSERT_EQ(testing::exchange_once(t[0], peer, to_peer), "");
  EXPECT_FALSE(t[0].own_write_hold.has_value());  // nothing lies unseen above the lost seq
  // The device takes in the request's operations whatever it answers (here, holding no
  // checkpoint the requester takes, that it has no snapshot to send).
  testing::PeerMemory from_relay_side;
  const std::string answered = testing::exchange_once(relay_side, t[0], from_relay_side);
  EXPECT_TRUE(answered.empty() || answered == kDivergedWithoutSnapshot) << answered;

  EXPECT_FALSE(own_copy_notice(t[0]).value_or("unreadable").has_value());
  EXPECT_FALSE(t[0].own_write_hold.has_value());
  for (int round = 0; round < 3; ++round) {
    t.advance_all(1000);
    ASSERT_EQ(relay.round(t.all()), "");
    ASSERT_EQ(peers.round(t.all()), "");
  }
  ASSERT_TRUE(set_title(t[0], bank, "four"));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(relay.round(t.all()), "");
    ASSERT_EQ(peers.round(t.all()), "");
  }
  for (Vault* v : t.all()) {
    expect_healed(*v, bank, "four", mail);
    EXPECT_EQ(log_and_state(*v, false), log_and_state(peer, false));
  }
}

// The put-back device's lost operations reached two holders, one holding fewer of them than
// the other. It meets the one holding fewer first, takes back what that one holds, issues its
// own new operation again above and writes on; only then it meets the one holding more, whose
// lost operations lie at the seqs it has just issued again. Those are its own past, written
// before the put-back, not the writes of another copy of its folder: it takes them back,
// issues its own again above them, reports nothing and writes on. Each holder is a peer or the
// relay.
TEST(FolderPutBack, APeerHoldingMoreMetAfterSettlingIsNoSecondCopy) {
  enum class Holder { Peer, Relay };
  struct Case {
    std::string_view name;
    Holder fewer;
    Holder more;
  };
  constexpr Case kCases[] = {
      {"peer, then peer", Holder::Peer, Holder::Peer},
      {"relay, then peer", Holder::Relay, Holder::Peer},
      {"peer, then relay", Holder::Peer, Holder::Relay},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClockedDevices t(3);
    ASSERT_TRUE(t.relay().running());
    const std::string url = t.relay().base_url();
    Vault& more = t[1];
    Vault& fewer = t[2];
    const Uuid bank = Uuid::random_v4(t.random());
    const Uuid mail = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_EQ(SyncCircle(SyncRoad::PeerToPeer, url).round(t.all()), "");
    for (Vault* v : t.all()) ASSERT_TRUE(testing::relay_sync_once(*v, url));
    // The put-back device meets a holder over its road.
    const auto meet = [&](Holder holder, Vault& peer) {
      if (holder == Holder::Relay) {
        for (int k = 0; k < 2; ++k) ASSERT_TRUE(testing::relay_sync_once(t[0], url));
      } else {
        for (int k = 0; k < 2; ++k)
          ASSERT_EQ(SyncCircle(SyncRoad::PeerToPeer, url).round({&t[0], &peer}), "");
      }
    };

    t.copy_folder(0, "backup");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "two"));
    ASSERT_NO_FATAL_FAILURE(meet(c.fewer, fewer));
    ASSERT_TRUE(set_title(t[0], bank, "three"));
    ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
    ASSERT_NO_FATAL_FAILURE(meet(c.more, more));

    t.put_back(0, "backup");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "four"));
    ASSERT_NO_FATAL_FAILURE(meet(c.fewer, fewer));
    testing::expect_own_ops_invariants({&t[0]}, "settled with the holder of fewer");
    ASSERT_FALSE(t[0].own_write_hold.has_value()) << format_vault_error(*t[0].own_write_hold);
    ASSERT_NO_FATAL_FAILURE(meet(c.more, more));
    testing::expect_own_ops_invariants({&t[0]}, "met the holder of more");
    EXPECT_FALSE(own_copy_notice(t[0]).value_or("unreadable").has_value());

    for (int round = 0; round < 3; ++round) {
      t.advance_all(1000);
      ASSERT_EQ(SyncCircle(SyncRoad::PeerToPeer, url).round(t.all()), "");
      ASSERT_EQ(SyncCircle(SyncRoad::Relay, url).round(t.all()), "");
    }
    ASSERT_TRUE(set_title(t[0], bank, "five"));
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(SyncCircle(SyncRoad::PeerToPeer, url).round(t.all()), "");
      ASSERT_EQ(SyncCircle(SyncRoad::Relay, url).round(t.all()), "");
    }
    for (Vault* v : t.all()) {
      // At a seq issued again twice, each device keeps the version it took first.
      expect_healed(*v, bank, "five", mail);
      EXPECT_EQ(log_and_state(*v, false), log_and_state(more, false));
    }
  }
}

// The folder is put back, the device writes, and a copy of the folder is made before the device
// met anyone; it heals (its new write set aside and issued again above what it lost), and then
// is put back again from that copy. What others now show of it, its new write issued again above
// by its own healing, is its own past: no second copy in use.
TEST(FolderPutBack, PutBackAgainFromACopyMadeBeforeItHealedIsNoSecondCopy) {
  for (const SyncRoad road : {SyncRoad::PeerToPeer, SyncRoad::Relay}) {
    SCOPED_TRACE(sync_road_name(road));
    ClockedDevices t(2);
    ASSERT_TRUE(t.relay().running());
    const std::string url = t.relay().base_url();
    const Uuid bank = Uuid::random_v4(t.random());
    const Uuid mail = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_EQ(SyncCircle(road, url).round(t.all()), "");
    t.copy_folder(0, "first");
    t.advance_all(1000);
    ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
    ASSERT_EQ(SyncCircle(road, url).round(t.all()), "");

    t.put_back(0, "first");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "two"));
    t.copy_folder(0, "second");
    for (int round = 0; round < 2; ++round) ASSERT_EQ(SyncCircle(road, url).round(t.all()), "");
    ASSERT_FALSE(t[0].own_write_hold.has_value()) << format_vault_error(*t[0].own_write_hold);

    t.put_back(0, "second");
    for (int round = 0; round < 3; ++round) {
      t.advance_all(1000);
      ASSERT_EQ(SyncCircle(road, url).round(t.all()), "");
      testing::expect_own_ops_invariants(t.all(), "round " + std::to_string(round));
    }
    EXPECT_FALSE(own_copy_notice(t[0]).value_or("unreadable").has_value());
    ASSERT_TRUE(set_title(t[0], bank, "three"));
    for (int round = 0; round < 2; ++round) ASSERT_EQ(SyncCircle(road, url).round(t.all()), "");
    for (Vault* v : t.all()) expect_healed(*v, bank, "three", mail);
    EXPECT_EQ(log_and_state(t[0], false), log_and_state(t[1], false));
  }
}

// The folder is put back from an older copy and heals, issuing again above what it lost the
// lost edit it took back; then it is put back from a newer copy, made before the first put-back,
// that holds that lost edit at its first seq. The copy issued again above is this folder's own
// past, not the write of a second copy in use: in a vault of one device too, the device heals,
// reports nothing and writes on.
TEST(FolderPutBack, PutBackFromANewerCopyAfterAnOlderOneIsNoSecondCopy) {
  struct Case {
    SyncRoad road;
    std::size_t devices;
  };
  for (const Case& c : {Case{SyncRoad::Relay, 1}, Case{SyncRoad::Relay, 2}, Case{SyncRoad::PeerToPeer, 2}}) {
    SCOPED_TRACE(sync_road_name(c.road) + ", " + std::to_string(c.devices) + " device(s)");
    ClockedDevices t(c.devices);
    ASSERT_TRUE(t.relay().running());
    const std::string url = t.relay().base_url();
    const Uuid bank = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_EQ(SyncCircle(c.road, url).round(t.all()), "");
    t.copy_folder(0, "older");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "two"));
    ASSERT_EQ(SyncCircle(c.road, url).round(t.all()), "");
    t.copy_folder(0, "newer");

    t.put_back(0, "older");
    t.advance_all(1000);
    ASSERT_TRUE(set_title(t[0], bank, "three"));
    for (int round = 0; round < 2; ++round) ASSERT_EQ(SyncCircle(c.road, url).round(t.all()), "");
    ASSERT_FALSE(t[0].own_write_hold.has_value()) << format_vault_error(*t[0].own_write_hold);

    t.put_back(0, "newer");
    for (int round = 0; round < 3; ++round) {
      t.advance_all(1000);
      ASSERT_EQ(SyncCircle(c.road, url).round(t.all()), "");
      testing::expect_own_ops_invariants(t.all(), "round " + std::to_string(round));
    }
    EXPECT_FALSE(own_copy_notice(t[0]).value_or("unreadable").has_value());
    ASSERT_TRUE(set_title(t[0], bank, "four"));
    for (int round = 0; round < 2; ++round) ASSERT_EQ(SyncCircle(c.road, url).round(t.all()), "");
    for (Vault* v : t.all()) {
      SCOPED_TRACE(v->device_id.to_string());
      testing::expect_own_ops_invariants({v}, "healed");
      EXPECT_EQ(entry_title(*v, bank), "four");
      EXPECT_FALSE(v->own_write_hold.has_value());
      auto notices = sync_notices(*v);
      ASSERT_TRUE(notices);
      EXPECT_TRUE(notices->empty()) << notices->front();
    }
    if (c.devices > 1) {
      EXPECT_EQ(log_and_state(t[0], false), log_and_state(t[1], false));
    }
  }
}

// The way out a copy told of another names: the other device to pair again from when there is
// one (`other`), else the backup alone.
std::string copy_way_out(const std::optional<Uuid>& other) {
  const std::string backup =
      "export a backup and restore it in security mode (a new vault), then pair the other devices to it";
  return "; pair this device again from a device still in the vault" +
         (other ? " (" + other->to_string() + "), or " + backup : " (none is left: " + backup + ")");
}

// Whether `copy` is told of another copy with the way out `way`, and writes no more then.
void expect_told_of_copy(Vault& copy, const std::string& way, sync::testing::FixedNonceRandom& random,
                         bool& told) {
  auto notices = sync_notices(copy);
  ASSERT_TRUE(notices);
  for (const std::string& notice : *notices) {
    if (!notice.starts_with("another copy of this device's folder writes as this device (seq ")) continue;
    told = true;
    EXPECT_TRUE(notice.ends_with("): pair that copy as a device of its own" + way)) << notice;
    const Status more =
        vault::add_entry(copy, Uuid::random_v4(random), std::vector<FieldInput>{{"title", "x"}});
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind(), VaultError::Kind::RollbackDetected);
  }
}

// Peer to peer a request carries the sender's whole log, and through the relay each copy's
// pull asks for its own operations from the last one it saw as it holds them: either way each
// copy is shown the other's operations at the seqs it used too. A copy that found out names the
// way out: the other device to pair again from, or in a vault of one device the backup alone.
TEST(TwoLiveCopies, ReportedAndNothingLost) {
  for (const std::size_t count : {std::size_t{2}, std::size_t{1}}) {
    for (const SyncRoad road : {SyncRoad::PeerToPeer, SyncRoad::Relay}) {
      SCOPED_TRACE(std::to_string(count) + " devices, " + sync_road_name(road));
      ClockedDevices t(count);
      ASSERT_TRUE(t.relay().running());
      SyncCircle circle(road, t.relay().base_url());
      ASSERT_TRUE(
          vault::add_entry(t[0], Uuid::random_v4(t.random()), std::vector<FieldInput>{{"title", "base"}}));
      for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
      // The folder is copied to a second machine, and both copies are used.
      t.copy_folder(0, "copy");
      const std::size_t copy = t.add_from_copy("copy");
      const std::vector<std::size_t> writers = {0, copy};

      // Each copy writes entries of its own; every change it accepted must reach every device.
      std::map<Uuid, std::string> accepted;
      for (int turn = 0; turn < 4; ++turn) {
        for (const std::size_t w : writers) {
          t.advance_all(500);
          const Uuid id = Uuid::random_v4(t.random());
          const std::string title = "copy " + std::to_string(w) + " turn " + std::to_string(turn);
          const Status added = vault::add_entry(t[w], id, std::vector<FieldInput>{{"title", title}});
          if (added) {
            accepted[id] = title;
          } else {
            EXPECT_EQ(added.error().kind(), VaultError::Kind::RollbackDetected)
                << format_vault_error(added.error());
          }
        }
        ASSERT_EQ(circle.round(t.all()), "");
        testing::expect_own_ops_invariants(t.all(), "turn " + std::to_string(turn));
      }
      for (int round = 0; round < 4; ++round) ASSERT_EQ(circle.round(t.all()), "");

      // A copy that found out says so, with the way out, and writes no more.
      const std::string way = copy_way_out(count == 2 ? std::optional(t[1].device_id) : std::nullopt);
      bool reported = false;
      for (const std::size_t w : writers) expect_told_of_copy(t[w], way, t.random(), reported);
      EXPECT_TRUE(reported);
      for (Vault* v : t.all()) {
        SCOPED_TRACE(v->device_id.to_string());
        for (const auto& [id, title] : accepted) EXPECT_EQ(entry_title(*v, id), title);
      }
      EXPECT_EQ(log_and_state(t[copy]), log_and_state(t[0]));
      if (count == 2) {
        EXPECT_EQ(log_and_state(t[0]), log_and_state(t[1]));
      }
    }
  }
}

// Peer to peer two copies of one device's folder may meet directly: their daemons share the
// folder's peer id, and each admits the other's request, signed under the device's key over
// their connection, on the one road every request goes. Both copies are told, with the way
// out, and nothing either accepted is lost: in a vault of one device, and in one of two whose
// other device is offline all along.
TEST(TwoLiveCopies, CopiesThatMeetDirectlyAreBothTold) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(count) + " devices");
    ClockedDevices t(count);
    SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
    ASSERT_TRUE(
        vault::add_entry(t[0], Uuid::random_v4(t.random()), std::vector<FieldInput>{{"title", "base"}}));
    for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
    t.copy_folder(0, "copy");
    const std::size_t copy = t.add_from_copy("copy");
    const std::vector<Vault*> copies = {&t[0], &t[copy]};

    std::map<Uuid, std::string> accepted;
    for (int turn = 0; turn < 4; ++turn) {
      for (Vault* w : copies) {
        t.advance_all(500);
        const Uuid id = Uuid::random_v4(t.random());
        const std::string title = "turn " + std::to_string(turn) + (w == copies[0] ? " first" : " second");
        const Status added = vault::add_entry(*w, id, std::vector<FieldInput>{{"title", title}});
        if (added) {
          accepted[id] = title;
        } else {
          EXPECT_EQ(added.error().kind(), VaultError::Kind::RollbackDetected)
              << format_vault_error(added.error());
        }
      }
      ASSERT_EQ(circle.round(copies), "");
      testing::expect_own_ops_invariants(copies, "turn " + std::to_string(turn));
    }
    for (int round = 0; round < 4; ++round) ASSERT_EQ(circle.round(copies), "");

    const std::string way = copy_way_out(count == 2 ? std::optional(t[1].device_id) : std::nullopt);
    for (Vault* v : copies) {
      SCOPED_TRACE(v == copies[0] ? "first copy" : "second copy");
      bool told = false;
      expect_told_of_copy(*v, way, t.random(), told);
      EXPECT_TRUE(told);
      for (const auto& [id, title] : accepted) EXPECT_EQ(entry_title(*v, id), title);
    }
    EXPECT_EQ(log_and_state(t[copy]), log_and_state(t[0]));
  }
}

}  // namespace
}  // namespace kitewharf::vault_sync
