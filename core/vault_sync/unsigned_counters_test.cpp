// What a sender merely says about this device's own log - a counter in its version vector,
// over the relay or peer to peer, from a stranger or from a device of the vault - holds
// nothing back: only copies signed under this device's key show that others hold more of its
// log. Answers that bring nothing new make the device sign nothing either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/sign.h"
#include "core/records/hlc_vv_codec.h"
#include "core/records/sync_messages.h"
#include "core/sync/signed_op.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/local_write.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/testing/clocked_devices.h"
#include "core/vault_sync/testing/hand_over.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "core/vault_sync/vault_snapshots.h"

namespace kitewharf::vault_sync {
namespace {

using testing::ClockedDevices;
using testing::entry_title;
using testing::sync_road_name;
using testing::SyncCircle;
using testing::SyncRoad;
using vault::FieldInput;
using vault::Vault;

// An answer as anyone who reaches the device can make it: the given vector, the given
// operations, nothing signed by a device of the vault.
void forged_answer(Vault& v, SyncRoad road, const crdt::VersionVector& declared,
                   const std::vector<records::Operation>& ops) {
  if (road == SyncRoad::Relay) {
    relay::RelayPullBatch pulled;
    pulled.ops = ops;
    pulled.version_vector = declared;
    auto applied = apply_relay_pull_response(v, v.folder, pulled);
    ASSERT_TRUE(applied) << format_vault_error(applied.error());
    return;
  }
  records::SyncResponse response;
  response.device_id = *Uuid::parse("5e5e5e5e-0000-4000-8000-00000000005e");
  response.accepted = true;
  if (!declared.entries.empty()) response.version_vector = records::encode_version_vector(declared);
  response.ops = records::encode_sync_ops(ops);
  auto handled = handle_sync_response(v, v.folder, response);
  ASSERT_TRUE(handled) << handled.error();
}

// One operation of a device nobody admitted, signed by a key of its own.
records::Operation junk_op(const Uuid& author, std::uint64_t now_ms) {
  static const crypto::SigningKey key = crypto::generate_signing_key();
  auto op = sync::sign_operation(author, 1, crdt::Hlc{now_ms, 0, author}, records::OpType::Delete,
                                 *Uuid::parse("e0e0e0e0-0000-4000-8000-0000000000e0"), std::nullopt, {}, key,
                                 os_random());
  EXPECT_TRUE(op);
  return *op;
}

// How far `v` holds the log of `device`.
std::uint64_t counter_at(Vault& v, const Uuid& device) {
  auto local = vault::local_version_vector(v);
  EXPECT_TRUE(local);
  return local ? crdt::version_vector_counter(*local, device) : 0;
}
std::uint64_t own_counter(Vault& v) { return counter_at(v, v.device_id); }

std::int64_t own_checkpoints(Vault& v) {
  auto stmt = v.db.prepare("SELECT COUNT(*) FROM checkpoints WHERE device_id = ?1");
  EXPECT_TRUE(stmt && stmt->bind_text(1, v.device_id.to_string()) && *stmt->step());
  return stmt ? stmt->column_int64(0) : -1;
}

Status retitle_entry(Vault& v, const Uuid& id, const std::string& title) {
  return vault::edit_entry(v, id, std::vector<FieldInput>{{"title", title}});
}

TEST(UnsignedOwnCounter, AnAnswerDeclaringMoreOfTheOwnLogHoldsNothing) {
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    for (const std::uint64_t above : {std::uint64_t{1}, std::uint64_t{1'000'000}}) {
      SCOPED_TRACE(sync_road_name(road) + ", " + std::to_string(above) + " above");
      ClockedDevices t(2);
      ASSERT_TRUE(t.relay().running());
      SyncCircle circle(road, t.relay().base_url());
      const Uuid bank = Uuid::random_v4(t.random());
      const Uuid mail = Uuid::random_v4(t.random());
      ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
      ASSERT_TRUE(vault::add_entry(t[0], mail, std::vector<FieldInput>{{"title", "mail"}}));
      for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
      // The last edit has reached no one yet when the answer comes.
      ASSERT_TRUE(retitle_entry(t[0], bank, "last"));

      const Uuid junk = *Uuid::parse("7a7a7a7a-0000-4000-8000-00000000007a");
      crdt::VersionVector declared;
      declared.entries[t[0].device_id] = own_counter(t[0]) + above;
      declared.entries[junk] = 1;
      ASSERT_NO_FATAL_FAILURE(forged_answer(t[0], road, declared, {junk_op(junk, testing::kClockedStart)}));
      testing::expect_own_ops_invariants({&t[0]}, "forged answer");

      EXPECT_FALSE(t[0].own_write_hold.has_value());
      ASSERT_TRUE(retitle_entry(t[0], mail, "later"));
      t.reopen(0);
      ASSERT_TRUE(retitle_entry(t[0], mail, "after reopening"));
      for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
      EXPECT_EQ(entry_title(t[1], bank), "last");
      EXPECT_EQ(entry_title(t[1], mail), "after reopening");
      EXPECT_EQ(counter_at(t[1], t[0].device_id), own_counter(t[0]));
      testing::expect_own_ops_invariants(t.all(), "synced after the forged answer");
    }
  }
}

TEST(UnsignedOwnCounter, EmptyAnswersSignNoCheckpoints) {
  for (const SyncRoad road : {SyncRoad::Relay, SyncRoad::PeerToPeer}) {
    SCOPED_TRACE(sync_road_name(road));
    ClockedDevices t(1);
    const Uuid bank = Uuid::random_v4(t.random());
    ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
    ASSERT_TRUE(create_local_checkpoint(t[0]));
    const std::int64_t before = own_checkpoints(t[0]);
    for (int answer = 0; answer < 200; ++answer) {
      ASSERT_NO_FATAL_FAILURE(forged_answer(t[0], road, {}, {}));
    }
    EXPECT_EQ(own_checkpoints(t[0]), before);
    testing::expect_own_ops_invariants({&t[0]}, "empty answers");
    // A change is still checkpointed at the next answer.
    ASSERT_TRUE(retitle_entry(t[0], bank, "two"));
    ASSERT_NO_FATAL_FAILURE(forged_answer(t[0], road, {}, {}));
    if (road == SyncRoad::PeerToPeer) {
      EXPECT_EQ(own_checkpoints(t[0]), before + 1);
    }
  }
}

TEST(UnsignedOwnCounter, ARequestOfALostDeviceHoldsNothingAndItsRevocationGoesThrough) {
  ClockedDevices t(2);
  SyncCircle circle(SyncRoad::PeerToPeer, t.relay().base_url());
  const Uuid bank = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[0], bank, std::vector<FieldInput>{{"title", "one"}}));
  for (int round = 0; round < 2; ++round) ASSERT_EQ(circle.round(t.all()), "");
  ASSERT_TRUE(retitle_entry(t[0], bank, "owner's last"));
  // The lost device, still a device of the vault, asks with a counter of the owner's far
  // above what the owner wrote.
  const Uuid note = Uuid::random_v4(t.random());
  ASSERT_TRUE(vault::add_entry(t[1], note, std::vector<FieldInput>{{"title", "thief"}}));
  auto request = build_sync_request(t[1], t[1].folder, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(request) << request.error();
  auto declared = records::decode_version_vector(request->version_vector);
  ASSERT_TRUE(declared);
  declared->entries[t[0].device_id] = own_counter(t[0]) + 1'000'000;
  request->version_vector = records::encode_version_vector(*declared);
  const records::SyncResponse response = testing::serve_over_connection(t[1], t[0], *request);
  EXPECT_TRUE(response.accepted) << response.error.value_or("");
  testing::expect_own_ops_invariants({&t[0]}, "the lost device's request");

  EXPECT_FALSE(t[0].own_write_hold.has_value());
  ASSERT_TRUE(vault::revoke_device(t[0], t[1].device_id));
  ASSERT_TRUE(retitle_entry(t[0], bank, "after the revocation"));
  testing::expect_own_ops_invariants({&t[0]}, "after the revocation");
}

}  // namespace
}  // namespace kitewharf::vault_sync
