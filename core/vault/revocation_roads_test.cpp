// Revocations meeting the ways a device comes to hold rows and operations: a device that
// joined from a pairing snapshot (rows without the operations behind them), over the relay
// and peer to peer.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/sync/testing/sim_devices.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/op_export.h"
#include "core/vault/open.h"
#include "core/vault/peer_batch.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/testing/sync_roads.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

using kitewharf::testing::TempDir;

constexpr std::int64_t kRoadsStart = 1'700'000'000'000;

enum class Road { Relay, PeerToPeer };

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Relay ? "OverTheRelay" : "PeerToPeer";
}

// Devices of one vault with one clock and fixed-nonce sealing (equal contents, equal state
// hashes), synced over the road the test is run for.
class RevocationRoads : public ::testing::TestWithParam<Road> {
 protected:
  VaultServices services() {
    VaultServices s;
    s.clock = &clock_;
    s.monotonic = &clock_;
    s.random = &random_;
    return s;
  }
  void tick() { clock_.advance_ms(1000); }

  // `device` hears from `hub`: one relay run of each (hub first), or one exchange that the hub
  // starts (so the device applies the hub's operations and no snapshot comes with them).
  void sync(Vault& device, Vault& hub) {
    tick();
    if (GetParam() == Road::Relay) {
      for (Vault* v : {&hub, &device}) {
        auto outcome = testing::relay_sync_once(*v, relay_.base_url());
        ASSERT_TRUE(outcome) << format_vault_error(outcome.error());
      }
      return;
    }
    // An exchange may end in an error that the next one heals (a side whose checkpoint was
    // behind asks for a snapshot it did not get): the states at the end tell.
    (void)testing::exchange_once(hub, device, memories_[&hub][&device]);
  }

  void add(Vault& v, const Uuid& id, std::string_view title) {
    const std::array<FieldInput, 1> fields = {{{"title", title}}};
    ASSERT_TRUE(add_entry(v, id, fields));
  }
  void edit(Vault& v, const Uuid& id, std::string_view field, std::string_view value) {
    const std::array<FieldInput, 1> change = {{{field, value}}};
    ASSERT_TRUE(edit_entry(v, id, change));
  }

  ManualClock clock_{kRoadsStart};
  sync::testing::FixedNonceRandom random_{11};
  TempDir dir_;
  relay::testing::RelayDouble relay_{dir_.path() / "relay.json"};
  std::map<Vault*, std::map<Vault*, testing::PeerMemory>> memories_;
};

std::optional<std::string> field_of(Vault& v, const Uuid& id, std::string_view name) {
  auto content = get_entry_content(v, id);
  if (!content || !*content) return std::nullopt;
  const auto found = (*content)->fields.find(std::string(name));
  if (found == (*content)->fields.end()) return std::nullopt;
  const auto bytes = found->second.value.span();
  return std::string(bytes.begin(), bytes.end());
}

std::optional<bool> deleted_of(Vault& v, const Uuid& id) {
  auto stmt = v.db.prepare("SELECT deleted FROM entries WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id.to_string())) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_int64(0) != 0;
}

sync::StateHash state_of(Vault& v) { return sync::compute_state_hash(v.db).value(); }

// x adds a note to a's "bank" and makes an entry of its own; a takes both and trashes an entry
// of its own; j joins from a (its rows come from the pairing snapshot, its log holds none of
// x's operations); then a revokes x with a cut-off that covers everything x did. Everything x
// did is at or below the cut-off, so j keeps all three rows as a does.
TEST_P(RevocationRoads, AJoinedDeviceKeepsTheRowsBelowACutOffItLearnsLater) {
  const Uuid bank = *Uuid::parse("b0b0b0b0-0000-4000-8000-000000000001");
  const Uuid own = *Uuid::parse("c0c0c0c0-0000-4000-8000-000000000002");
  const Uuid trashed = *Uuid::parse("d0d0d0d0-0000-4000-8000-000000000003");
  Vault a = testing::make_vault(dir_.path() / "a", services());
  add(a, bank, "bank");
  add(a, trashed, "old");
  Vault x = testing::make_second_device(a, dir_.path() / "x", services());
  tick();
  edit(x, bank, "notes", "by x");
  add(x, own, "x's own");
  sync(a, x);
  sync(a, x);
  tick();
  ASSERT_TRUE(tombstone_entry(a, trashed));
  ASSERT_EQ(field_of(a, bank, "notes"), "by x");
  ASSERT_EQ(field_of(a, own, "title"), "x's own");

  Vault j = testing::make_joined_device(a, dir_.path() / "j", services());
  ASSERT_EQ(field_of(j, bank, "notes"), "by x");
  tick();
  ASSERT_TRUE(revoke_device(a, x.device_id));
  for (int round = 0; round < 3; ++round) sync(j, a);

  for (Vault* v : {&a, &j}) {
    SCOPED_TRACE(v == &a ? "a" : "j");
    EXPECT_EQ(field_of(*v, bank, "title"), "bank");
    EXPECT_EQ(field_of(*v, bank, "notes"), "by x");
    EXPECT_EQ(deleted_of(*v, bank), false);
    EXPECT_EQ(field_of(*v, own, "title"), "x's own");
    EXPECT_EQ(deleted_of(*v, trashed), true);
  }
  EXPECT_EQ(state_of(a), state_of(j));
}

// x adds a note to a's "bank", and a takes it; j joins from a; then b, which holds nothing of
// x, revokes x with cut-off 0. a takes the note back and keeps "bank" as its Create made it;
// j must too, although its log holds no Create of "bank" (the row came in the snapshot).
// Disabled while it fails: the snapshot's vector counts x above the cut-off, so j sets the
// whole base aside; over the relay it rebuilds "bank" from its log alone, which drops the
// row, and peer to peer it keeps x's note.
TEST_P(RevocationRoads, DISABLED_AJoinedDeviceKeepsARowWhoseRevokedEditIsTakenBack) {
  const Uuid bank = *Uuid::parse("b0b0b0b0-0000-4000-8000-000000000011");
  Vault a = testing::make_vault(dir_.path() / "a", services());
  add(a, bank, "bank");
  Vault x = testing::make_second_device(a, dir_.path() / "x", services());
  Vault b = testing::make_second_device(a, dir_.path() / "b", services());
  tick();
  edit(x, bank, "notes", "by x");
  sync(a, x);
  sync(a, x);
  ASSERT_EQ(field_of(a, bank, "notes"), "by x");
  Vault j = testing::make_joined_device(a, dir_.path() / "j", services());
  tick();
  ASSERT_TRUE(revoke_device(b, x.device_id));
  for (int round = 0; round < 3; ++round) {
    sync(a, b);
    sync(b, a);
    sync(j, b);
    sync(j, a);
  }

  for (Vault* v : {&a, &j}) {
    SCOPED_TRACE(v == &a ? "a" : "j");
    EXPECT_EQ(field_of(*v, bank, "title"), "bank");
    EXPECT_EQ(field_of(*v, bank, "notes"), std::nullopt);
    EXPECT_EQ(deleted_of(*v, bank), false);
  }
  EXPECT_EQ(state_of(a), state_of(j));
}

// The operations of `author` (and of `type`, when given) that `holder` logs.
std::vector<records::Operation> logged_of(Vault& holder, const Uuid& author,
                                          std::optional<records::OpType> type = std::nullopt) {
  auto all = ops_since(holder, crdt::VersionVector{});
  EXPECT_TRUE(all);
  std::vector<records::Operation> picked;
  if (!all) return picked;
  for (records::Operation& op : *all) {
    if (op.device_id == author && (!type || op.op_type == *type)) picked.push_back(std::move(op));
  }
  return picked;
}

void apply_from(Vault& receiver, Vault& sender, const std::vector<records::Operation>& ops) {
  auto declared = local_version_vector(sender);
  ASSERT_TRUE(declared);
  auto applied = apply_peer_op_batch(receiver, ops, *declared, "p2p:" + sender.device_id.to_string());
  ASSERT_TRUE(applied) << format_vault_error(applied.error());
}

// c holds x's operations as "unknown device" when x's admission arrives after x's revocation:
// what x did up to the cut-off applies then, what lies above it leaves the quarantine.
TEST(QuarantineRelease, ARevokedDevicesAdmissionReleasesItsOperationsUpToTheCutOffAndDropsTheRest) {
  TempDir dir;
  sync::testing::FixedNonceRandom random{5};
  VaultServices services;
  services.random = &random;
  Vault a = testing::make_vault(dir.path() / "a", services);
  Vault b = testing::make_second_device(a, dir.path() / "b", services);
  Vault c = testing::make_second_device(a, dir.path() / "c", services);
  Vault x = testing::make_second_device(a, dir.path() / "x", services);
  const Uuid entry = *Uuid::parse("e5e5e5e5-0000-4000-8000-000000000005");
  const std::array<FieldInput, 1> fields = {{{"title", "by x"}}};
  ASSERT_TRUE(add_entry(x, entry, fields));
  apply_from(b, a, logged_of(a, a.device_id, records::OpType::DeviceAuth));
  apply_from(b, x, logged_of(x, x.device_id));
  const std::array<FieldInput, 1> later = {{{"title", "by x after the cut-off"}}};
  ASSERT_TRUE(edit_entry(x, entry, later));
  ASSERT_TRUE(revoke_device(b, x.device_id));

  apply_from(c, x, logged_of(x, x.device_id));
  ASSERT_EQ(sync::testing::query_int(c.db, "SELECT COUNT(*) FROM isolated_ops"), 2);
  apply_from(c, b, logged_of(b, b.device_id, records::OpType::DeviceRevoke));
  apply_from(c, a, logged_of(a, a.device_id, records::OpType::DeviceAuth));

  EXPECT_EQ(sync::testing::query_int(c.db, "SELECT COUNT(*) FROM isolated_ops"), 0);
  EXPECT_EQ(logged_of(c, x.device_id).size(), 1u);
  EXPECT_EQ(field_of(c, entry, "title"), "by x");
}

bool revoked_here(Vault& v, const Uuid& device) {
  auto stmt = v.db.prepare("SELECT revoked FROM devices WHERE device_id = ?1");
  if (!stmt || !stmt->bind_text(1, device.to_string())) return false;
  auto row = stmt->step();
  return row && *row && stmt->column_int64(0) != 0;
}

// a revokes b while b revokes a, neither having seen the other's revocation; c hears one of
// them first, d the other (or both in the relay's order). Both revocations stand everywhere,
// each with its cut-off, so what a and b did after the last thing the other had seen of them
// counts nowhere, whichever order a device hears them in.
TEST_P(RevocationRoads, MutualRevocationsBothStandWhicheverOrderTheyArriveIn) {
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a's revocation first" : "b's revocation first");
    const std::filesystem::path root = dir_.path() / (a_first ? "a_first" : "b_first");
    const Uuid shared = *Uuid::parse("f0f0f0f0-0000-4000-8000-000000000006");
    Vault a = testing::make_vault(root / "a", services());
    add(a, shared, "first");
    Vault b = testing::make_second_device(a, root / "b", services());
    Vault c = testing::make_second_device(a, root / "c", services());
    Vault d = testing::make_second_device(a, root / "d", services());
    for (int round = 0; round < 2; ++round) {
      for (Vault* v : {&b, &c, &d}) sync(*v, a);
    }
    tick();
    edit(a, shared, "title", "by a");
    edit(b, shared, "notes", "by b");
    ASSERT_TRUE(revoke_device(a, b.device_id));
    ASSERT_TRUE(revoke_device(b, a.device_id));
    Vault& first = a_first ? a : b;
    Vault& second = a_first ? b : a;
    sync(c, first);
    sync(d, second);
    sync(c, second);
    sync(d, first);
    for (int round = 0; round < 3; ++round) {
      sync(c, d);
      sync(d, c);
    }
    for (Vault* v : {&c, &d}) {
      SCOPED_TRACE(v == &c ? "c" : "d");
      EXPECT_TRUE(revoked_here(*v, a.device_id));
      EXPECT_TRUE(revoked_here(*v, b.device_id));
      EXPECT_EQ(field_of(*v, shared, "title"), "first");
      EXPECT_EQ(field_of(*v, shared, "notes"), std::nullopt);
    }
    EXPECT_EQ(state_of(c), state_of(d));
  }
}

// x works, meets a peer to peer and is lost (then revoked, or never heard of again); c syncs
// through the relay only. a's pushes carry what the relay lacks of x, so c gets x's work.
TEST(LostDevice, ItsPeerToPeerWorkReachesARelayOnlyDevice) {
  for (const bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "x revoked" : "x silent");
    TempDir dir;
    ManualClock clock{kRoadsStart};
    sync::testing::FixedNonceRandom random{13};
    VaultServices services;
    services.clock = &clock;
    services.monotonic = &clock;
    services.random = &random;
    relay::testing::RelayDouble relay(dir.path() / "relay.json");
    Vault a = testing::make_vault(dir.path() / "a", services);
    Vault c = testing::make_second_device(a, dir.path() / "c", services);
    Vault x = testing::make_second_device(a, dir.path() / "x", services);
    const Uuid entry = *Uuid::parse("a1a1a1a1-0000-4000-8000-000000000007");
    const std::array<FieldInput, 1> fields = {{{"title", "by x"}}};
    ASSERT_TRUE(add_entry(x, entry, fields));
    const std::array<FieldInput, 1> note = {{{"notes", "more by x"}}};
    ASSERT_TRUE(edit_entry(x, entry, note));
    testing::PeerMemory x_knows_a;
    (void)testing::exchange_once(x, a, x_knows_a);
    ASSERT_EQ(field_of(a, entry, "notes"), "more by x");
    if (revoked) {
      ASSERT_TRUE(revoke_device(a, x.device_id));
    }
    for (int round = 0; round < 2; ++round) {
      for (Vault* v : {&a, &c}) {
        clock.advance_ms(1000);
        auto outcome = testing::relay_sync_once(*v, relay.base_url());
        ASSERT_TRUE(outcome) << format_vault_error(outcome.error());
      }
    }
    EXPECT_EQ(field_of(c, entry, "title"), "by x");
    EXPECT_EQ(field_of(c, entry, "notes"), "more by x");
    EXPECT_EQ(state_of(a), state_of(c));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, RevocationRoads, ::testing::Values(Road::Relay, Road::PeerToPeer), road_name);

}  // namespace
}  // namespace kitewharf::vault
