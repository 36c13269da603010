// Revocations meeting the ways a device comes to hold rows and operations: a device that
// joined from a pairing snapshot (rows without the operations behind them), over the relay
// and peer to peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/crypto/protected_key.h"
#include "core/relay/testing/relay_double.h"
#include "core/store/statement_cache.h"
#include "core/sync/carried_ops.h"
#include "core/sync/revocation.h"
#include "core/sync/revocation_commit.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/sync/testing/sim_devices.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/local_write.h"
#include "core/vault/open.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"
#include "core/vault_sync/testing/joined_device.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "core/vault_sync/vault_snapshots.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::active_signers;
using vault::add_entry;
using vault::edit_entry;
using vault::FieldInput;
using vault::get_entry_content;
using vault::local_version_vector;
using vault::revoke_device;
using vault::tombstone_entry;
using vault::Vault;
using vault::VaultServices;

namespace {

using kitewharf::testing::TempDir;

constexpr std::int64_t kRoadsStart = 1'700'000'000'000;

using Road = testing::SyncRoad;

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return testing::sync_road_test_name(info.param);
}

// Devices of one vault with one clock and fixed-nonce sealing (equal contents, equal state
// hashes), synced over the road the test is run for.
class RevocationRoads : public ::testing::TestWithParam<Road> {
 protected:
  VaultServices services() { return vault::testing::one_clock_services(clock_, random_, lines_); }
  void tick() { clock_.advance_ms(1000); }

  // The diagnostic lines of every device so far that contain `text`.
  int lines_with(std::string_view text) const {
    std::istringstream all(lines_.str());
    int count = 0;
    for (std::string line; std::getline(all, line);) count += line.find(text) != std::string::npos;
    return count;
  }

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

  // Who, besides the copy's forged operations, names the forged past in a revocation of x.
  enum class Namer { Nobody, TheCopy, ItsNewDevice };
  void forked_past(bool forged_first, Namer namer = Namer::Nobody);

  ManualClock clock_{kRoadsStart};
  std::ostringstream lines_;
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

sync::StateHash state_hash_of(Vault& v) { return sync::compute_state_hash(v.db).value(); }

// x adds a note to a's "bank" and makes an entry of its own; a takes both and trashes an entry
// of its own; j joins from a (its rows come from the pairing snapshot); then a revokes x with a
// cut-off that covers everything x did. Everything x did is at or below the cut-off, so j keeps
// all three rows as a does, whether a handed over its log (j holds x's operations) or not (j
// holds the rows alone, and makes them again from its join snapshot).
TEST_P(RevocationRoads, AJoinedDeviceKeepsTheRowsBelowACutOffItLearnsLater) {
  const Uuid bank = *Uuid::parse("b0b0b0b0-0000-4000-8000-000000000001");
  const Uuid own = *Uuid::parse("c0c0c0c0-0000-4000-8000-000000000002");
  const Uuid trashed = *Uuid::parse("d0d0d0d0-0000-4000-8000-000000000003");
  for (const testing::HostLog host_log : {testing::HostLog::HandedOver, testing::HostLog::Withheld}) {
    const bool handed_over = host_log == testing::HostLog::HandedOver;
    SCOPED_TRACE(handed_over ? "log handed over" : "log withheld");
    const std::filesystem::path folder = dir_.path() / (handed_over ? "with_log" : "without_log");
    Vault a = vault::testing::make_vault(folder / "a", services());
    add(a, bank, "bank");
    add(a, trashed, "old");
    Vault x = vault::testing::make_second_device(a, folder / "x", services());
    tick();
    edit(x, bank, "notes", "by x");
    add(x, own, "x's own");
    sync(a, x);
    sync(a, x);
    tick();
    ASSERT_TRUE(tombstone_entry(a, trashed));
    ASSERT_EQ(field_of(a, bank, "notes"), "by x");
    ASSERT_EQ(field_of(a, own, "title"), "x's own");

    Vault j = testing::make_joined_device(a, folder / "j", services(), host_log);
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
    EXPECT_EQ(state_hash_of(a), state_hash_of(j));
  }
}

// x adds a note to a's "bank", and a takes it; j joins from a; then b, which holds nothing of
// x, revokes x with cut-off 0. a takes the note back and keeps "bank" as its Create made it;
// j must too: the row came in the snapshot, whose vector counts x above the cut-off, so only
// the log a handed over holds what "bank" was before x's note (the Create) and lets j make it
// again without the note. Peer to peer j also starts exchanges: its checkpoint, which counts
// x's note, and the others', which count the revocation, have diverged, so j skips the
// operations of the requests it answers and learns the revocation from a response's snapshot.
TEST_P(RevocationRoads, AJoinedDeviceKeepsARowWhoseRevokedEditIsTakenBack) {
  const Uuid bank = *Uuid::parse("b0b0b0b0-0000-4000-8000-000000000011");
  Vault a = vault::testing::make_vault(dir_.path() / "a", services());
  add(a, bank, "bank");
  Vault x = vault::testing::make_second_device(a, dir_.path() / "x", services());
  Vault b = vault::testing::make_second_device(a, dir_.path() / "b", services());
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
    sync(b, j);
    sync(a, j);
  }

  for (Vault* v : {&a, &j}) {
    SCOPED_TRACE(v == &a ? "a" : "j");
    EXPECT_EQ(field_of(*v, bank, "title"), "bank");
    EXPECT_EQ(field_of(*v, bank, "notes"), std::nullopt);
    EXPECT_EQ(deleted_of(*v, bank), false);
  }
  EXPECT_EQ(state_hash_of(a), state_hash_of(j));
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
  Vault a = vault::testing::make_vault(dir.path() / "a", services);
  Vault b = vault::testing::make_second_device(a, dir.path() / "b", services);
  Vault c = vault::testing::make_second_device(a, dir.path() / "c", services);
  Vault x = vault::testing::make_second_device(a, dir.path() / "x", services);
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

// Every logged operation as "{device}#{seq}:{first signature byte}", in order.
std::vector<std::string> log_of(Vault& v) {
  std::vector<std::string> rows;
  auto all = ops_since(v, crdt::VersionVector{});
  EXPECT_TRUE(all);
  if (!all) return rows;
  for (const records::Operation& op : *all) {
    rows.push_back(op.device_id.to_string() + "#" + std::to_string(op.seq) + ":" +
                   std::to_string(op.signature.empty() ? -1 : op.signature[0]));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The devices table as "{device} {revoked}", in order, and each revocation's cut-off.
std::vector<std::string> trust_of(Vault& v) {
  std::vector<std::string> rows;
  auto stmt = v.db.prepare("SELECT device_id, revoked FROM devices ORDER BY device_id");
  EXPECT_TRUE(stmt);
  while (stmt && stmt->step().value_or(false)) {
    rows.push_back(stmt->column_text(0) + " " + std::to_string(stmt->column_int64(1)));
  }
  store::StatementCache sql(v.db);
  auto revocations = sync::load_revocations(sql);
  EXPECT_TRUE(revocations);
  if (revocations) {
    for (const auto& [device, revocation] : *revocations) {
      rows.push_back(device.to_string() + " cut-off " + std::to_string(revocation.cutoff_seq));
    }
  }
  return rows;
}

// A DeviceRevoke of `target` with `cutoff_seq` and `named`, signed by `author` as another
// program may write one (this one refuses to revoke its own device).
void write_revocation(Vault& author, const Uuid& target, std::uint64_t cutoff_seq, std::string named = {}) {
  auto write = vault::LocalWrite::begin(author);
  ASSERT_TRUE(write);
  const crdt::Hlc stamp = write->stamp();
  ASSERT_TRUE(write->append(stamp, records::OpType::DeviceRevoke, target,
                            sync::revocation_field_key(cutoff_seq, std::move(named)), {}));
  ASSERT_TRUE(write->commit());
}

// a revokes b while b revokes a, neither having seen the other's revocation; c hears one of
// them first, d the other (or both in the relay's order). Both revocations stand everywhere
// and both devices stay revoked, but neither takes back what the other did before its own
// revocation: a's and b's edits count on every device, whichever order a device hears them
// in, and every device that meets the conflict says so once.
TEST_P(RevocationRoads, MutualRevocationsBothStandWhicheverOrderTheyArriveIn) {
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a's revocation first" : "b's revocation first");
    const std::filesystem::path root = dir_.path() / (a_first ? "a_first" : "b_first");
    memories_.clear();
    const Uuid shared = *Uuid::parse("f0f0f0f0-0000-4000-8000-000000000006");
    Vault a = vault::testing::make_vault(root / "a", services());
    add(a, shared, "first");
    Vault b = vault::testing::make_second_device(a, root / "b", services());
    Vault c = vault::testing::make_second_device(a, root / "c", services());
    Vault d = vault::testing::make_second_device(a, root / "d", services());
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
    const auto settle = [&] {
      for (int round = 0; round < 3; ++round) {
        sync(c, d);
        sync(d, c);
      }
    };
    settle();
    for (Vault* v : {&c, &d}) {
      SCOPED_TRACE(v == &c ? "c" : "d");
      EXPECT_TRUE(revoked_here(*v, a.device_id));
      EXPECT_TRUE(revoked_here(*v, b.device_id));
      EXPECT_EQ(field_of(*v, shared, "title"), "by a");
      EXPECT_EQ(field_of(*v, shared, "notes"), "by b");
    }
    EXPECT_EQ(state_hash_of(c), state_hash_of(d));
    EXPECT_EQ(log_of(c), log_of(d));
    EXPECT_EQ(trust_of(c), trust_of(d));
    // One line per device that met both revocations, and none again on later syncs.
    const std::string conflict = "revoked each other";
    const int reported = lines_with(conflict);
    int marked = 0;
    for (Vault* v : {&a, &b, &c, &d}) {
      marked += sync::testing::query_int(
          v->db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'mutual_revocation_reported:%'");
    }
    EXPECT_GE(reported, 2);
    EXPECT_EQ(reported, marked);
    settle();
    EXPECT_EQ(lines_with(conflict), reported);
    lines_.str("");
  }
}

// b is lost while a works on: a edits "bank", adds an entry and revokes b; c takes all that.
// Whoever holds b then revokes a, with the library's call (its cut-off is what b had seen of
// a) or by hand with cut-off 0, and syncs. Both stay revoked, as in any mutual revocation, but
// b's revocation takes back nothing that a did before its own: a's admission of b, "bank" and
// everything a did after the loss stay on every device.
TEST_P(RevocationRoads, ARevokedDeviceRevokingItsRevokerTakesNothingBack) {
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "by hand, cut-off 0" : "vault::revoke_device");
    const std::filesystem::path root = dir_.path() / (by_hand ? "by_hand" : "library");
    memories_.clear();
    const Uuid bank = *Uuid::parse("e6e6e6e6-0000-4000-8000-00000000000c");
    const Uuid later = *Uuid::parse("e7e7e7e7-0000-4000-8000-00000000000d");
    Vault a = vault::testing::make_vault(root / "a", services());
    add(a, bank, "bank");
    Vault b = vault::testing::make_second_device(a, root / "b", services());
    Vault c = vault::testing::make_second_device(a, root / "c", services());
    for (int round = 0; round < 2; ++round) {
      sync(b, a);
      sync(c, a);
    }
    tick();
    edit(a, bank, "notes", "by a after the loss");
    add(a, later, "a's new entry");
    ASSERT_TRUE(revoke_device(a, b.device_id));
    sync(c, a);
    ASSERT_EQ(field_of(c, bank, "notes"), "by a after the loss");
    tick();
    if (by_hand) {
      write_revocation(b, a.device_id, 0);
    } else {
      ASSERT_TRUE(revoke_device(b, a.device_id));
    }
    sync(c, b);
    for (int round = 0; round < 3; ++round) {
      sync(c, a);
      sync(a, c);
      sync(b, c);
      sync(c, b);
    }
    // Peer to peer the others no longer answer b; the relay still serves it.
    std::vector<Vault*> devices = {&a, &c};
    if (GetParam() == Road::Relay) devices.push_back(&b);
    for (Vault* v : devices) {
      SCOPED_TRACE(v == &a ? "a" : v == &b ? "b" : "c");
      EXPECT_EQ(field_of(*v, bank, "title"), "bank");
      EXPECT_EQ(field_of(*v, bank, "notes"), "by a after the loss");
      EXPECT_EQ(field_of(*v, later, "title"), "a's new entry");
    }
    EXPECT_TRUE(revoked_here(c, b.device_id));
    EXPECT_EQ(log_of(a), log_of(c));
    EXPECT_EQ(trust_of(a), trust_of(c));
    EXPECT_EQ(state_hash_of(a), state_hash_of(c));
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
    Vault a = vault::testing::make_vault(dir.path() / "a", services);
    Vault c = vault::testing::make_second_device(a, dir.path() / "c", services);
    Vault x = vault::testing::make_second_device(a, dir.path() / "x", services);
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
    EXPECT_EQ(state_hash_of(a), state_hash_of(c));
  }
}

// x works and meets a peer to peer; c syncs through the relay only. The relay loses one of x's
// operations, x#2, from the push that first carries it (a's push of x's work, or x's own push
// before it meets a and falls silent) and declares x#3 all the same. a logs x#2 and sees in its
// pulls that the relay does not serve it, so it pushes it again: c takes x#2 and the x#3 it held
// back, and every device ends with the same log and rows, whether x is then revoked or not.
TEST(LostDevice, AnOperationTheRelayLosesReachesTheRelayOnlyDeviceAllTheSame) {
  struct Case {
    const char* name;
    bool x_pushes;  // x pushes its own work once (the push that loses x#2), then falls silent
    bool revoked;   // a revokes x after taking its work
  };
  for (const Case& test :
       {Case{"a pushes x's work", false, false}, Case{"and revokes x", false, true},
        Case{"x pushed its own work", true, false}, Case{"then was revoked", true, true}}) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    ManualClock clock{kRoadsStart};
    sync::testing::FixedNonceRandom random{17};
    VaultServices services;
    services.clock = &clock;
    services.monotonic = &clock;
    services.random = &random;
    relay::testing::RelayDouble relay(dir.path() / "relay.json");
    Vault a = vault::testing::make_vault(dir.path() / "a", services);
    Vault c = vault::testing::make_second_device(a, dir.path() / "c", services);
    Vault x = vault::testing::make_second_device(a, dir.path() / "x", services);
    const auto relay_sync = [&](Vault& v) {
      clock.advance_ms(1000);
      auto outcome = testing::relay_sync_once(v, relay.base_url());
      ASSERT_TRUE(outcome) << format_vault_error(outcome.error());
    };
    const Uuid entry = *Uuid::parse("a1a1a1a1-0000-4000-8000-00000000000a");
    const std::array<FieldInput, 1> fields = {{{"title", "by x"}}};
    ASSERT_TRUE(add_entry(x, entry, fields));
    for (std::string_view notes : {"second by x", "third by x"}) {
      const std::array<FieldInput, 1> note = {{{"notes", notes}}};
      ASSERT_TRUE(edit_entry(x, entry, note));
    }
    const std::vector<records::Operation> by_x = logged_of(x, x.device_id);
    ASSERT_EQ(by_x.size(), 3u);
    ASSERT_TRUE(relay.fault("lose_op", x.device_id.to_string() + ":" + std::to_string(by_x[1].seq), "/ops"));
    const auto lost_on_the_relay = [&] {
      for (Vault* v : {&a, &c}) relay_sync(*v);
      ASSERT_EQ(logged_of(c, x.device_id).size(), 1u) << "the relay lost x#2 and c holds x#3 back";
    };
    if (test.x_pushes) {
      relay_sync(x);
      lost_on_the_relay();  // a too holds x#3 back, until x meets it
    }
    testing::PeerMemory x_knows_a;
    (void)testing::exchange_once(x, a, x_knows_a);
    ASSERT_EQ(field_of(a, entry, "notes"), "third by x");
    if (test.revoked) {
      ASSERT_TRUE(revoke_device(a, x.device_id));
    }
    if (!test.x_pushes) lost_on_the_relay();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    for (int round = 0; round < 2; ++round) {
      for (Vault* v : {&a, &c}) relay_sync(*v);
    }
    EXPECT_EQ(field_of(c, entry, "title"), "by x");
    EXPECT_EQ(field_of(c, entry, "notes"), "third by x");
    const std::vector<records::Operation> on_c = logged_of(c, x.device_id);
    EXPECT_EQ(on_c.size(), by_x.size());
    for (std::size_t i = 0; i < std::min(on_c.size(), by_x.size()); ++i) {
      EXPECT_EQ(on_c[i].signature, by_x[i].signature);
    }
    EXPECT_EQ(sync::testing::query_int(c.db, "SELECT COUNT(*) FROM isolated_ops"), 0);
    EXPECT_EQ(local_version_vector(c).value().entries, local_version_vector(a).value().entries);
    EXPECT_EQ(state_hash_of(a), state_hash_of(c));
  }
}

// A copy of `v`'s folder as it is now (between transactions): the same device, with its keys.
Vault copy_of_device(Vault& v, const std::filesystem::path& folder, const VaultServices& services) {
  std::filesystem::create_directories(folder);
  for (const auto& file : std::filesystem::directory_iterator(v.folder)) {
    if (file.is_regular_file()) std::filesystem::copy_file(file.path(), folder / file.path().filename());
  }
  return vault::testing::open_fixture_vault(folder, services);
}

bool signs_here(Vault& v, const Uuid& device) {
  auto signers = active_signers(v);
  return signers && signers->contains(device);
}

// x works and meets a peer to peer; a revokes x, naming what x did. A copy of x's folder from
// before x's first operation then signs other operations with the same sequence numbers - it
// admits a new device z and overwrites a title - and z edits too. b hears of that fork before
// or after it hears from a. Over the relay b syncs through the relay only, and the relay keeps
// whichever copy of x#1 and x#2 reached it first (one operation per device and seq): a device
// that holds the named ones re-publishes them when the relay serves others. Whichever way, b
// ends with exactly the operations of x that the revocation names, with none of z's and none
// of their effects, as a does. The forged past may also be named in a revocation of x with a
// lower cut-off, by the copy itself or by z: neither counts, since x's trust in z and its say
// over its own past are what is in question.
void RevocationRoads::forked_past(bool forged_first, Namer namer) {
  const std::filesystem::path root =
      dir_.path() / (std::string(forged_first ? "forged_first" : "named_first") + std::to_string(int(namer)));
  memories_.clear();
  const Uuid shared = *Uuid::parse("a2a2a2a2-0000-4000-8000-000000000008");
  const Uuid own = *Uuid::parse("b3b3b3b3-0000-4000-8000-000000000009");
  Vault a = vault::testing::make_vault(root / "a", services());
  add(a, shared, "shared");
  Vault x = vault::testing::make_second_device(a, root / "x", services());
  Vault copy = copy_of_device(x, root / "copy", services());
  Vault b = vault::testing::make_second_device(a, root / "b", services());
  tick();
  edit(x, shared, "notes", "by x");
  add(x, own, "x's own");
  testing::PeerMemory a_knows_x;
  // Both ask, as their daemons do: a takes x's operations from whichever road its checkpoint
  // decision leaves them on (x's request, or x's answer).
  (void)testing::exchange_once(x, a, a_knows_x);
  (void)testing::exchange_once(a, x, a_knows_x);
  ASSERT_EQ(field_of(a, own, "title"), "x's own");
  tick();
  ASSERT_TRUE(revoke_device(a, x.device_id));

  Vault z = vault::testing::make_second_device(copy, root / "z", services());
  tick();
  edit(copy, shared, "title", "forged by the copy");
  edit(z, shared, "notes", "by z");
  if (namer == Namer::TheCopy) {
    store::StatementCache sql(copy.db);
    auto forged = sync::committed_ops_text(sql, x.device_id, 1);
    ASSERT_TRUE(forged);
    write_revocation(copy, x.device_id, 1, *forged);
  } else if (namer == Namer::ItsNewDevice) {
    ASSERT_TRUE(revoke_device(z, x.device_id));  // z logs x'#1 alone: cut-off 1, naming it
  }
  if (!forged_first) sync(b, a);
  sync(b, copy);
  sync(b, z);
  for (int round = 0; round < 3; ++round) sync(b, a);

  const std::vector<records::Operation> named = logged_of(a, x.device_id);
  ASSERT_EQ(named.size(), 2u);
  const std::vector<records::Operation> on_b = logged_of(b, x.device_id);
  EXPECT_EQ(on_b.size(), named.size());
  for (const records::Operation& op : on_b) {
    ASSERT_LE(op.seq, named.size());
    EXPECT_EQ(op.signature, named[op.seq - 1].signature) << "x#" << op.seq << " on b is not the named one";
  }
  EXPECT_TRUE(logged_of(b, z.device_id).empty());
  EXPECT_FALSE(signs_here(b, z.device_id)) << "z was admitted only by the fork";
  EXPECT_EQ(field_of(b, shared, "title"), "shared");
  EXPECT_EQ(field_of(b, shared, "notes"), "by x");
  EXPECT_EQ(field_of(b, own, "title"), "x's own");
  EXPECT_EQ(state_hash_of(a), state_hash_of(b));
  EXPECT_EQ(log_of(a), log_of(b));
  EXPECT_EQ(trust_of(a), trust_of(b));
  EXPECT_FALSE(signs_here(a, z.device_id));
  // The named ones were re-published once, and only where the relay keeps the forks.
  const std::size_t carriers = logged_of(a, a.device_id, records::OpType::DeviceRevoke).size() - 1 +
                               logged_of(b, b.device_id, records::OpType::DeviceRevoke).size();
  EXPECT_EQ(carriers, GetParam() == Road::Relay && forged_first ? 1u : 0u);
}

TEST_P(RevocationRoads, AForkedPastBelowTheCutOffCountsNowhere) { forked_past(/*forged_first=*/true); }

TEST_P(RevocationRoads, AForkedPastThatComesAfterTheNamedOnesCountsNowhere) {
  forked_past(/*forged_first=*/false);
}

TEST_P(RevocationRoads, AForkedPastNamedByTheLostDeviceItselfCountsNowhere) {
  for (const bool forged_first : {true, false}) {
    SCOPED_TRACE(forged_first ? "forged first" : "named ones first");
    forked_past(forged_first, Namer::TheCopy);
  }
}

TEST_P(RevocationRoads, AForkedPastNamedByADeviceItAdmittedCountsNowhere) {
  for (const bool forged_first : {true, false}) {
    SCOPED_TRACE(forged_first ? "forged first" : "named ones first");
    forked_past(forged_first, Namer::ItsNewDevice);
  }
}

// Two signed operations of one device with the same seq: the second is refused as a fork (not
// counted as a duplicate), the one logged stays, and one line says so at most once a minute. A
// copy at that seq that its device did not sign is only a stale copy.
TEST(ForkEvidence, ASecondSignedOperationAtALoggedSeqIsRefusedAndReportedOnce) {
  TempDir dir;
  ManualClock clock{kRoadsStart};
  sync::testing::FixedNonceRandom random{17};
  std::ostringstream lines;
  VaultServices services;
  services.clock = &clock;
  services.monotonic = &clock;
  services.random = &random;
  services.diagnostics = &lines;
  Vault a = vault::testing::make_vault(dir.path() / "a", services);
  Vault x = vault::testing::make_second_device(a, dir.path() / "x", services);
  Vault copy = copy_of_device(x, dir.path() / "copy", services);
  const Uuid entry = *Uuid::parse("c4c4c4c4-0000-4000-8000-00000000000a");
  const std::array<FieldInput, 1> original = {{{"title", "by x"}}};
  const std::array<FieldInput, 1> other = {{{"title", "by the copy"}}};
  ASSERT_TRUE(add_entry(x, entry, original));
  ASSERT_TRUE(add_entry(copy, entry, other));
  apply_from(a, x, logged_of(x, x.device_id));

  const auto deliver = [&](std::vector<records::Operation> ops) {
    auto declared = local_version_vector(copy);
    EXPECT_TRUE(declared);
    auto outcome = apply_peer_op_batch(a, ops, *declared, "p2p:" + copy.device_id.to_string());
    EXPECT_TRUE(outcome) << format_vault_error(outcome.error());
    return outcome ? *outcome : sync::ApplyOutcome{};
  };
  const auto count_lines = [&] {  // the fork lines among the diagnostics
    std::istringstream text(lines.str());
    int count = 0;
    for (std::string line; std::getline(text, line);)
      count += line.find("forked operation") != std::string::npos;
    return count;
  };
  std::vector<records::Operation> forked = logged_of(copy, x.device_id);
  ASSERT_EQ(forked.size(), 1u);
  for (int round = 0; round < 2; ++round) {
    const sync::ApplyOutcome outcome = deliver(forked);
    ASSERT_EQ(outcome.rejected.size(), 1u);
    EXPECT_EQ(outcome.rejected[0].reason, "fork of device " + x.device_id.to_string() + " at seq 1");
    EXPECT_EQ(outcome.duplicates, 0u);
  }
  EXPECT_EQ(count_lines(), 1) << lines.str();
  EXPECT_NE(lines.str().find("fork of device " + x.device_id.to_string() + " at seq 1"), std::string::npos);
  clock.advance_ms(61'000);
  (void)deliver(forked);
  EXPECT_EQ(count_lines(), 2);
  EXPECT_EQ(field_of(a, entry, "title"), "by x");

  std::vector<records::Operation> unsigned_copy = forked;
  unsigned_copy[0].signature[0] ^= 0x01;
  const sync::ApplyOutcome stale = deliver(unsigned_copy);
  EXPECT_TRUE(stale.rejected.empty());
  EXPECT_EQ(stale.duplicates, 1u);
}

// a revokes x, naming x#1, and then writes one more revocation of x whose delta carries
// something; c took a forked x#1 first. Only the named operation a carrier carries counts; a
// carrier of anything else (or of bytes that do not open) stays a revocation and brings nothing.
TEST(CarriedNamedOps, OnlyTheNamedOperationsACarrierCarriesCount) {
  enum class Carries { Named, Fork, Unopenable };
  for (const Carries carries : {Carries::Named, Carries::Fork, Carries::Unopenable}) {
    SCOPED_TRACE(carries == Carries::Named ? "named" : carries == Carries::Fork ? "fork" : "unopenable");
    TempDir dir;
    sync::testing::FixedNonceRandom random{23};
    VaultServices services;
    services.random = &random;
    Vault a = vault::testing::make_vault(dir.path() / "a", services);
    Vault x = vault::testing::make_second_device(a, dir.path() / "x", services);
    Vault copy = copy_of_device(x, dir.path() / "copy", services);
    Vault c = vault::testing::make_second_device(a, dir.path() / "c", services);
    const Uuid entry = *Uuid::parse("d5d5d5d5-0000-4000-8000-00000000000b");
    const std::array<FieldInput, 1> original = {{{"title", "by x"}}};
    const std::array<FieldInput, 1> other = {{{"title", "by the copy"}}};
    ASSERT_TRUE(add_entry(x, entry, original));
    ASSERT_TRUE(add_entry(copy, entry, other));
    apply_from(a, x, logged_of(x, x.device_id));
    ASSERT_TRUE(revoke_device(a, x.device_id));

    std::vector<std::uint8_t> delta = {1, 2, 3};
    if (carries != Carries::Unopenable) {
      crypto::SecretArray<32> key;
      crypto::unmask_vault_key(a.key, key.span());
      auto sealed = sync::seal_carried_ops(
          key.span(), logged_of(carries == Carries::Named ? x : copy, x.device_id), random);
      ASSERT_TRUE(sealed);
      delta = std::move(*sealed);
    }
    {
      store::StatementCache sql(a.db);
      auto named = sync::committed_ops_text(sql, x.device_id, 1);
      ASSERT_TRUE(named);
      auto write = vault::LocalWrite::begin(a);
      ASSERT_TRUE(write);
      const crdt::Hlc stamp = write->stamp();
      ASSERT_TRUE(write->append(stamp, records::OpType::DeviceRevoke, x.device_id,
                                sync::revocation_field_key(1, *named), std::move(delta)));
      ASSERT_TRUE(write->commit());
    }

    apply_from(c, a, logged_of(a, a.device_id, records::OpType::DeviceAuth));
    apply_from(c, copy, logged_of(copy, x.device_id));
    ASSERT_EQ(field_of(c, entry, "title"), "by the copy");
    apply_from(c, a, logged_of(a, a.device_id));

    EXPECT_EQ(logged_of(c, a.device_id, records::OpType::DeviceRevoke).size(), 2u);
    const std::vector<records::Operation> held = logged_of(c, x.device_id);
    if (carries == Carries::Named) {
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].signature, logged_of(x, x.device_id)[0].signature);
      EXPECT_EQ(field_of(c, entry, "title"), "by x");
      EXPECT_EQ(state_hash_of(a), state_hash_of(c));
    } else {
      EXPECT_TRUE(held.empty());
      EXPECT_EQ(field_of(c, entry, "title"), std::nullopt);
    }
  }
}

// d admits z; a device that takes d's snapshot without d's DeviceAuth of z does not know z,
// and knows it once that operation arrives.
TEST(SnapshotAdmission, ASnapshotBringsNoDeviceThatNoAdmissionHereIntroduces) {
  TempDir dir;
  sync::testing::FixedNonceRandom random{19};
  VaultServices services;
  services.random = &random;
  Vault a = vault::testing::make_vault(dir.path() / "a", services);
  Vault d = vault::testing::make_second_device(a, dir.path() / "d", services);
  const vault::testing::NewDeviceKeys z = vault::testing::authorize_new_device(d, random);
  auto snapshot = create_local_snapshot(d);
  ASSERT_TRUE(snapshot) << format_vault_error(snapshot.error());

  ASSERT_TRUE(verify_snapshot_signer(a, *snapshot));
  EXPECT_EQ(sync::testing::query_int(
                a.db, "SELECT COUNT(*) FROM devices WHERE device_id = '" + z.device_id.to_string() + "'"),
            0);
  EXPECT_FALSE(signs_here(a, z.device_id));
  apply_from(a, d, logged_of(d, d.device_id, records::OpType::DeviceAuth));
  EXPECT_TRUE(signs_here(a, z.device_id));
}

INSTANTIATE_TEST_SUITE_P(Roads, RevocationRoads, ::testing::Values(Road::Relay, Road::PeerToPeer), road_name);

}  // namespace
}  // namespace kitewharf::vault_sync
