// Revocation cut-offs: what a revoked device did up to the cut-off stays everywhere, what it
// did after is refused everywhere, whatever order the revocation, its operations and a
// snapshot arrive in.
#include "core/sync/revocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/agent/policy_config.h"
#include "core/records/cbor_reader.h"
#include "core/records/op_payloads.h"
#include "core/records/snapshot_records.h"
#include "core/sync/engine.h"
#include "core/sync/snapshot.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/apply_fixture.h"
#include "core/sync/testing/fixed_nonce_random.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::kNow;
using testing::query_int;
using testing::sim_uuid;
using testing::SimDevice;

// Runs `groups` through `apply` in `order`: all in one batch, or one batch per group.
template <class Apply, std::size_t N>
void apply_in_order(Apply&& apply, const std::vector<std::vector<Operation>>& groups,
                    const std::array<int, N>& order, bool one_batch) {
  if (!one_batch) {
    for (const int g : order) (void)apply(groups[g]);
    return;
  }
  std::vector<Operation> all;
  for (const int g : order) all.insert(all.end(), groups[g].begin(), groups[g].end());
  (void)apply(all);
}

// One receiving database and the batch state its owner keeps.
struct Replica {
  store::Database db;
  crdt::VersionVector vv;
  crdt::Hlc clock{kNow - 10'000, 0, sim_uuid(0x10, 9)};
  testing::FixedNonceRandom random{5};
};

class RevocationCutoff : public ::testing::Test {
 protected:
  void SetUp() override {
    // b is trusted for seq 1-2 (the revoker a had accepted them), then revoked.
    b_ops = {b.create(e1, {{"title", "one"}}, kNow - 900), b.update(e1, "title", "two", kNow - 800)};
    b_late = {b.create(e2, {{"title", "late"}}, kNow - 700), b.update(e1, "title", "four", kNow - 600),
              b.remove(e1, kNow - 500)};
    revoke = a.sign(a.stamp(kNow - 650), OpType::DeviceRevoke, b.id(), revocation_field_key(2), {});
  }

  Replica fresh(const std::string& name) {
    return Replica{testing::fresh_vault_db(dir.path() / (name + ".db"), {&a, &b})};
  }

  ApplyOutcome apply(Replica& r, const std::vector<Operation>& ops) {
    const ApplyServices services{&wall, &r.random};
    auto out = apply_remote_ops(r.db, testing::kSimVaultKey, local, ops, signers, r.vv, r.clock, services);
    EXPECT_TRUE(out) << format_vault_error(out.error());
    return out ? std::move(*out) : ApplyOutcome{};
  }

  // What every replica must hold once it has seen everything.
  void expect_cut_at_two(Replica& r) {
    EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM op_log WHERE device_id = '" + b.id().to_string() + "'"),
              2);
    EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM isolated_ops"), 0);
    EXPECT_EQ(crdt::version_vector_counter(r.vv, b.id()), 2u);
    const auto fields = testing::entry_fields(r.db, e1);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("title"), "two");
    EXPECT_EQ(query_int(r.db, "SELECT deleted FROM entries WHERE id = '" + e1.to_string() + "'"), 0);
    EXPECT_FALSE(testing::entry_fields(r.db, e2)) << "created after the cut-off";
    // The late Delete waits for the user, whether it came before or after the revocation.
    EXPECT_EQ(query_int(r.db, "SELECT source_seq FROM pending_delete_reviews WHERE status = 'pending'"), 5);
  }

  kitewharf::testing::TempDir dir;
  SimDevice a{sim_uuid(0xa0, 1), 0xa1};
  SimDevice b{sim_uuid(0xb0, 2), 0xb2};
  const Uuid local = sim_uuid(0x10, 9);
  const Uuid e1 = sim_uuid(0xe1, 1);
  const Uuid e2 = sim_uuid(0xe2, 2);
  const SignerMap signers = testing::signers_of({&a, &b});
  ManualClock wall{static_cast<std::int64_t>(kNow)};
  std::vector<Operation> b_ops, b_late;
  Operation revoke;
};

TEST_F(RevocationCutoff, EveryArrivalOrderKeepsExactlyWhatCameBeforeTheCutoff) {
  const std::vector<std::vector<Operation>> groups = {b_ops, b_late, {revoke}};
  std::array<int, 3> order = {0, 1, 2};
  std::optional<StateHash> first;
  int n = 0;
  do {
    for (const bool one_batch : {false, true}) {
      SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) +
                   (one_batch ? " in one batch" : " in three batches"));
      Replica r = fresh("r" + std::to_string(n++));
      apply_in_order([&](const std::vector<Operation>& ops) { return apply(r, ops); }, groups, order,
                     one_batch);
      // Refused copies arriving again change nothing.
      const ApplyOutcome again = apply(r, b_late);
      EXPECT_EQ(again.rejected.size(), 3u);
      for (const RejectedOp& refused : again.rejected)
        EXPECT_EQ(refused.reason, "device " + b.id().to_string() + " is revoked");
      expect_cut_at_two(r);
      auto hash = compute_state_hash(r.db);
      ASSERT_TRUE(hash);
      if (!first) first = *hash;
      EXPECT_EQ(*hash, *first);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(RevocationCutoff, TheLowestOfTwoCutoffsCounts) {
  const Operation later_revoke =
      a.sign(a.stamp(kNow - 640), OpType::DeviceRevoke, b.id(), revocation_field_key(4), {});
  for (const bool lower_first : {true, false}) {
    SCOPED_TRACE(lower_first ? "lower first" : "higher first");
    Replica r = fresh(lower_first ? "low" : "high");
    std::vector<Operation> ops = b_ops;
    ops.insert(ops.end(), b_late.begin(), b_late.end());
    (void)apply(r, ops);
    (void)apply(r, lower_first ? std::vector<Operation>{revoke, later_revoke}
                               : std::vector<Operation>{later_revoke, revoke});
    expect_cut_at_two(r);
    store::StatementCache sql(r.db);
    const auto stored = load_revocation(sql, b.id());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, (Revocation{2, revoke.hlc.wall_time}));
  }
}

TEST_F(RevocationCutoff, ARevocationWithoutACutoffRefusesEverything) {
  Replica r = fresh("old");
  (void)apply(r, b_ops);
  SimDevice revoker{a.id(), 0xa1};  // a's first operation, without a cut-off
  const Operation old_form =
      revoker.sign(revoker.stamp(kNow - 640), OpType::DeviceRevoke, b.id(), std::nullopt, {});
  (void)apply(r, {old_form});
  EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM op_log WHERE device_id = '" + b.id().to_string() + "'"), 0);
  EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM entries"), 0);
  EXPECT_FALSE(r.vv.entries.contains(b.id()));
}

// A device that revokes itself, with any cut-off, is refused and changes nothing: what it did
// stays, and it stays trusted (a copy of its folder could otherwise take back its owner's past).
TEST_F(RevocationCutoff, ARevocationOfItsOwnAuthorChangesNothing) {
  Replica r = fresh("self");
  (void)apply(r, b_ops);
  b.set_last_seq(2);
  const Operation self =
      b.sign(b.stamp(kNow - 400), OpType::DeviceRevoke, b.id(), revocation_field_key(0), {});
  const ApplyOutcome outcome = apply(r, {self});
  ASSERT_EQ(outcome.rejected.size(), 1u);
  EXPECT_EQ(outcome.rejected[0].reason, "device " + b.id().to_string() + " cannot revoke itself");
  EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM op_log WHERE device_id = '" + b.id().to_string() + "'"), 2);
  EXPECT_EQ(query_int(r.db, "SELECT revoked FROM devices WHERE device_id = '" + b.id().to_string() + "'"), 0);
  EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'revocation:%'"), 0);
  const auto fields = testing::entry_fields(r.db, e1);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at("title"), "two");
}

// a and b revoke each other, a having seen nothing of b and b only a's first operation. In
// every arrival order (and after the peers' healing round) both end revoked, what each did
// before its revocation of the other counts, what each did after it counts nowhere, the rows
// are the same, and the conflict is found once.
TEST_F(RevocationCutoff, AMutualRevocationKeepsWhatEachDidBeforeItInEveryArrivalOrder) {
  a.set_last_seq(0);
  b.set_last_seq(0);
  const std::vector<Operation> a_start = {a.create(e1, {{"title", "one"}}, kNow - 400)};
  const Operation b_note = b.update(e1, "notes", "by b", kNow - 390);
  const Operation a_title = a.update(e1, "title", "by a", kNow - 380);
  const Operation a_revokes =
      a.sign(a.stamp(kNow - 370), OpType::DeviceRevoke, b.id(), revocation_field_key(0), {});
  const Operation b_revokes =
      b.sign(b.stamp(kNow - 360), OpType::DeviceRevoke, a.id(), revocation_field_key(1), {});
  const Operation a_after = a.update(e1, "title", "a after", kNow - 350);
  const Operation b_after = b.update(e1, "notes", "b after", kNow - 340);
  const std::vector<std::vector<Operation>> groups = {
      a_start, {a_title, a_revokes, a_after}, {b_note, b_revokes, b_after}};
  std::array<int, 3> order = {0, 1, 2};
  std::optional<std::string> first;
  std::optional<StateHash> first_hash;
  int n = 0;
  do {
    for (const bool one_batch : {false, true}) {
      SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) +
                   (one_batch ? " in one batch" : " in three batches"));
      Replica r = fresh("m" + std::to_string(n++));
      std::size_t found = 0;
      const auto run = [&](const std::vector<Operation>& ops) {
        ApplyOutcome outcome = apply(r, ops);
        found += outcome.mutual_revocations.size();
        return outcome;
      };
      apply_in_order(run, groups, order, one_batch);
      // Peers send again what the vector does not count, until nothing is missing: an
      // operation refused before the revocation that lets it count comes once more.
      for (int round = 0; round < 2; ++round) {
        for (const auto& group : groups) (void)run(group);
      }

      EXPECT_EQ(found, 1u);
      const auto fields = testing::entry_fields(r.db, e1);
      ASSERT_TRUE(fields);
      EXPECT_EQ(fields->at("title"), "by a");
      EXPECT_EQ(fields->at("notes"), "by b");
      const std::string rows = testing::dump_rows(
          r.db, {"SELECT device_id, revoked FROM devices ORDER BY device_id",
                 "SELECT key, value FROM vault_meta WHERE substr(key, 1, 11) = 'revocation:' ORDER BY key",
                 "SELECT device_id, seq FROM op_log ORDER BY device_id, seq"});
      EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM op_log WHERE device_id = '" + a.id().to_string() + "'"),
                3);
      EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM op_log WHERE device_id = '" + b.id().to_string() + "'"),
                2);
      EXPECT_EQ(query_int(r.db, "SELECT COUNT(*) FROM devices WHERE revoked = 1"), 2);
      auto hash = compute_state_hash(r.db);
      ASSERT_TRUE(hash);
      if (!first) {
        first = rows;
        first_hash = *hash;
      }
      EXPECT_EQ(rows, *first);
      EXPECT_EQ(*hash, *first_hash);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(RevocationCutoff, ASnapshotCarriesTheCutoffAndTheReceiverTakesBackWhatLiesAbove) {
  Replica revoker = fresh("revoker");
  (void)apply(revoker, b_ops);
  (void)apply(revoker, {revoke});
  auto bundle = read_snapshot_rows(revoker.db);
  ASSERT_TRUE(bundle);
  const auto row = std::find_if(bundle->devices.begin(), bundle->devices.end(),
                                [&](const auto& d) { return d.device_id == b.id().to_string(); });
  ASSERT_NE(row, bundle->devices.end());
  EXPECT_TRUE(row->revoked);
  EXPECT_EQ(row->revocation_cutoff_seq, 2u);
  EXPECT_EQ(row->revoked_at_ms, revoke.hlc.wall_time);
  // The written bundle still reads, cut-off included.
  const std::vector<std::uint8_t> encoded = records::encode_snapshot_bundle(*bundle);
  records::CborReader reader(encoded);
  const auto decoded = records::read_snapshot_bundle_fields(reader);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *bundle);

  // A device that took b's later operations learns of the revocation from the snapshot alone.
  Replica late = fresh("late");
  std::vector<Operation> ops = b_ops;
  ops.insert(ops.end(), b_late.begin(), b_late.end());
  (void)apply(late, ops);
  // The fixture's rows carry an all-zero exchange key, which a bundle may not bring; the
  // receiver knows both devices already and keeps the keys it has.
  for (auto& device : bundle->devices) device.exchange_key.assign(32, 7);
  const Status applied =
      apply_snapshot_bundle(*bundle, late.db, EntryMergeKeys{testing::kSimVaultKey, late.random, local});
  ASSERT_TRUE(applied) << format_vault_error(applied.error());
  late.vv.entries[b.id()] = 2;  // what the vault's own vector reading gives once revoked
  (void)apply(late, {revoke});
  expect_cut_at_two(late);
  EXPECT_EQ(compute_state_hash(late.db).value(), compute_state_hash(revoker.db).value());
}

// A snapshot taken in before anyone knew of the revocation brings b's later effects without
// b's later operations, and once the revocation is known those never come as operations. When
// it arrives, the rows lose what b did above the cut-off: an edit, an entry b created, and a
// deletion, which leaves no stamp of b on the row. b's own early operations may or may not be
// logged here yet.
TEST_F(RevocationCutoff, RowsASnapshotBroughtLoseWhatLiesAboveTheCutoffWhenTheRevocationComes) {
  // Here a's first operation creates e3, and its second revokes b.
  SimDevice a_here{a.id(), 0xa1};
  const Uuid e3 = sim_uuid(0xe3, 3);
  const Operation a_create = a_here.create(e3, {{"title", "kept"}}, kNow - 950);
  const Operation revoke_b =
      a_here.sign(a_here.stamp(kNow - 650), OpType::DeviceRevoke, b.id(), revocation_field_key(2), {});
  std::vector<Operation> everything = b_ops;
  everything.insert(everything.end(), b_late.begin(), b_late.end());
  everything.push_back(a_create);
  everything.push_back(b.remove(e3, kNow - 450));

  Replica carrier = fresh("carrier");
  (void)apply(carrier, everything);
  auto bundle = read_snapshot_rows(carrier.db);
  ASSERT_TRUE(bundle);
  for (auto& device : bundle->devices) device.exchange_key.assign(32, 7);  // see the test above

  const auto summary = [&](Replica& r) {
    std::string out;
    for (const Uuid& id : {e1, e2, e3}) {
      const auto fields = testing::entry_fields(r.db, id);
      out += fields ? fields->at("title") : "<none>";
      out +=
          query_int(r.db, "SELECT COUNT(*) FROM entries WHERE deleted = 1 AND id = '" + id.to_string() + "'")
              ? " deleted; "
              : "; ";
    }
    out += "logged of b " + std::to_string(query_int(r.db, "SELECT COUNT(*) FROM op_log WHERE device_id = '" +
                                                               b.id().to_string() + "'"));
    out += ", pending reviews " +
           std::to_string(
               query_int(r.db, "SELECT COUNT(*) FROM pending_delete_reviews WHERE status = 'pending'"));
    return out;
  };
  Replica reference = fresh("reference");
  (void)apply(reference, everything);
  (void)apply(reference, {revoke_b});
  ASSERT_EQ(summary(reference), "two; <none>; kept; logged of b 2, pending reviews 2");

  for (const bool early_ops_logged : {true, false}) {
    SCOPED_TRACE(early_ops_logged ? "b's early operations logged first" : "nothing logged first");
    Replica r = fresh(early_ops_logged ? "early" : "empty");
    if (early_ops_logged) (void)apply(r, {b_ops[0], b_ops[1], a_create});
    const Status applied =
        apply_snapshot_bundle(*bundle, r.db, EntryMergeKeys{testing::kSimVaultKey, r.random, local});
    ASSERT_TRUE(applied) << format_vault_error(applied.error());
    (void)apply(r, {revoke_b});
    (void)apply(r, everything);
    EXPECT_EQ(summary(r), summary(reference));
    EXPECT_EQ(compute_state_hash(r.db).value(), compute_state_hash(reference.db).value());
  }
}

// What a revoked device did above its cut-off to devices, agents and policies is taken back
// too: b (trusted up to seq 2) later admits d, revokes c, registers an agent, revokes a's
// agent and rewrites a's policy. Every arrival order ends with the state of a device that
// refused those operations from the start.
class TrustTakeBack : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ops = {
        a.sign(a.stamp(kNow - 1010), OpType::DeviceAuth, std::nullopt, std::nullopt, {}),
        a.sign(a.stamp(kNow - 1000), OpType::AgentRegister, g1, std::nullopt, sealed(R"({"name":"a1"})")),
        a.sign(a.stamp(kNow - 990), OpType::PolicyUpdate, policy, std::nullopt,
               sealed(R"({"name":"Team","config":{"read_mode":"deny"}})"))};
    b_ops = {
        b.create(e1, {{"title", "kept"}}, kNow - 900),
        b.sign(b.stamp(kNow - 890), OpType::AgentRegister, g0, std::nullopt, sealed(R"({"name":"b0"})"))};
    b_late = {
        b.sign(b.stamp(kNow - 700), OpType::DeviceAuth, d.id(), std::nullopt, sealed(auth_of(d))),
        // a founded the vault: a taken-back authorization of it does not make it unknown.
        b.sign(b.stamp(kNow - 695), OpType::DeviceAuth, a.id(), std::nullopt, sealed(auth_of(a))),
        b.sign(b.stamp(kNow - 690), OpType::DeviceRevoke, c.id(), revocation_field_key(1), {}),
        b.sign(b.stamp(kNow - 680), OpType::AgentRegister, g2, std::nullopt, sealed(R"({"name":"b2"})")),
        b.sign(b.stamp(kNow - 670), OpType::AgentRevoke, g1, std::nullopt, {}),
        b.sign(b.stamp(kNow - 660), OpType::PolicyUpdate, policy, std::nullopt,
               sealed(R"({"name":"Mine","config":{}})"))};
    c_ops = {c.create(e4, {{"title", "c"}}, kNow - 800), c.update(e4, "title", "c two", kNow - 600),
             c.remove(e4, kNow - 590)};
    d_ops = {
        d.create(e3, {{"title", "d"}}, kNow - 640),
        d.sign(d.stamp(kNow - 630), OpType::AgentRegister, g3, std::nullopt, sealed(R"({"name":"d3"})"))};
    revoke = a.sign(a.stamp(kNow - 650), OpType::DeviceRevoke, b.id(), revocation_field_key(2), {});
  }

  static std::string auth_of(const SimDevice& device) {
    return records::write_device_auth_payload(records::DeviceAuthPayload{
        device.id(), std::vector<std::uint8_t>(32, 9),
        std::vector<std::uint8_t>(device.public_key().begin(), device.public_key().end()), kNow - 700});
  }

  static std::vector<std::uint8_t> sealed(std::string_view json) {
    return testing::seal_for_test(testing::text_bytes(json));
  }

  ApplyOutcome apply(Replica& r, const std::vector<Operation>& ops) {
    const ApplyServices services{&wall, &r.random};
    auto out = apply_remote_ops(r.db, testing::kSimVaultKey, local, ops, signers, r.vv, r.clock, services);
    EXPECT_TRUE(out) << format_vault_error(out.error());
    return out ? std::move(*out) : ApplyOutcome{};
  }

  // The shared rows that trust decides, as text (sealed columns left out: nonces differ).
  static std::string trust_rows(store::Database& db) {
    return testing::dump_rows(
        db, {
                "SELECT device_id, revoked FROM devices ORDER BY device_id",
                "SELECT key, value FROM vault_meta WHERE substr(key, 1, 11) = 'revocation:' ORDER BY key",
                "SELECT agent_id, created_by, created_at, status FROM agents ORDER BY agent_id",
                "SELECT policy_id, name, created_at, updated_at FROM policies",
                "SELECT device_id, seq FROM op_log ORDER BY device_id, seq",
                "SELECT device_id, seq, reason FROM isolated_ops ORDER BY device_id, seq",
                "SELECT id, deleted, deleted_at FROM entries ORDER BY id",
                "SELECT source_device_id, source_seq, status FROM pending_delete_reviews ORDER BY source_seq",
            });
  }

  std::int64_t count(store::Database& db, const std::string& where) {
    return query_int(db, "SELECT COUNT(*) FROM " + where);
  }

  kitewharf::testing::TempDir dir;
  SimDevice a{sim_uuid(0xa0, 1), 0xa1};
  SimDevice b{sim_uuid(0xb0, 2), 0xb2};
  SimDevice c{sim_uuid(0xc0, 3), 0xc3};
  SimDevice d{sim_uuid(0xd0, 4), 0xd4};
  const Uuid local = sim_uuid(0x10, 9);
  const Uuid e1 = sim_uuid(0xe1, 1), e3 = sim_uuid(0xe3, 3), e4 = sim_uuid(0xe4, 4);
  const Uuid g0 = sim_uuid(0x90, 1), g1 = sim_uuid(0x91, 1), g2 = sim_uuid(0x92, 1), g3 = sim_uuid(0x93, 1);
  const Uuid policy = sim_uuid(0xc1, 1);
  const SignerMap signers = testing::signers_of({&a, &b, &c});
  ManualClock wall{static_cast<std::int64_t>(kNow)};
  std::vector<Operation> a_ops, b_ops, b_late, c_ops, d_ops;
  Operation revoke;
};

TEST_F(TrustTakeBack, EveryArrivalOrderEndsWithTheSameDevicesAgentsAndPolicies) {
  const std::vector<std::vector<Operation>> groups = {b_late, c_ops, d_ops, {revoke}};
  std::array<int, 4> order = {0, 1, 2, 3};
  std::optional<std::string> first;
  int n = 0;
  do {
    for (const bool one_batch : {false, true}) {
      std::string name;
      for (const int g : order) name += std::to_string(g);
      SCOPED_TRACE("order " + name + (one_batch ? " in one batch" : " in four batches"));
      Replica r{testing::fresh_vault_db(dir.path() / ("t" + std::to_string(n++) + ".db"), {&a, &b, &c})};
      // a's row as its authorization states it (the fixture's rows carry no exchange key).
      auto keys = r.db.prepare("UPDATE devices SET exchange_key = ?1 WHERE device_id = ?2");
      ASSERT_TRUE(keys && keys->bind_blob(1, std::vector<std::uint8_t>(32, 9)) &&
                  keys->bind_text(2, a.id().to_string()) && keys->run());
      (void)apply(r, a_ops);
      (void)apply(r, b_ops);
      apply_in_order([&](const std::vector<Operation>& ops) { return apply(r, ops); }, groups, order,
                     one_batch);
      // A healing round: peers send again what this device's vector does not count.
      for (const auto& group : groups) (void)apply(r, group);

      // d is unknown: its row, operations and effects are gone, its operations wait.
      EXPECT_EQ(count(r.db, "devices WHERE device_id = '" + d.id().to_string() + "'"), 0);
      EXPECT_EQ(count(r.db, "op_log WHERE device_id = '" + d.id().to_string() + "'"), 0);
      EXPECT_EQ(count(r.db, "isolated_ops WHERE reason = 'unknown device " + d.id().to_string() + "'"), 2);
      EXPECT_FALSE(r.vv.entries.contains(d.id()));
      EXPECT_FALSE(testing::entry_fields(r.db, e3));
      EXPECT_EQ(count(r.db, "agents WHERE agent_id = '" + g3.to_string() + "'"), 0);
      // c is trusted again, with all of its operations.
      EXPECT_EQ(count(r.db, "devices WHERE revoked = 0 AND device_id = '" + c.id().to_string() + "'"), 1);
      EXPECT_EQ(count(r.db, "vault_meta WHERE key = 'revocation:" + c.id().to_string() + "'"), 0);
      EXPECT_EQ(crdt::version_vector_counter(r.vv, c.id()), 3u);
      const auto e4_fields = testing::entry_fields(r.db, e4);
      ASSERT_TRUE(e4_fields);
      EXPECT_EQ(e4_fields->at("title"), "c two");
      EXPECT_EQ(query_int(r.db, "SELECT deleted FROM entries WHERE id = '" + e4.to_string() + "'"), 1);
      EXPECT_EQ(count(r.db, "pending_delete_reviews"), 0) << "c's Delete counts, as it always did";
      // b's agent of seq 2 stays, its later agent goes, a's agent is active again and a's
      // policy has a's config.
      EXPECT_EQ(count(r.db, "agents WHERE status = 'active' AND agent_id IN ('" + g0.to_string() + "', '" +
                                g1.to_string() + "')"),
                2);
      EXPECT_EQ(count(r.db, "agents WHERE agent_id = '" + g2.to_string() + "'"), 0);
      EXPECT_EQ(query_int(r.db, "SELECT updated_at FROM policies"), static_cast<std::int64_t>(kNow - 990));
      auto stmt = r.db.prepare("SELECT config_enc FROM policies");
      ASSERT_TRUE(stmt && stmt->step());
      auto config = agent::open_policy_config(testing::kSimVaultKey, stmt->column_blob(0));
      ASSERT_TRUE(config);
      EXPECT_NE(std::string(config->span().begin(), config->span().end()).find("deny"), std::string::npos);
      EXPECT_EQ(count(r.db, "op_log WHERE device_id = '" + b.id().to_string() + "'"), 2);
      EXPECT_EQ(count(r.db, "op_log WHERE device_id = '" + a.id().to_string() + "'"), 4);
      EXPECT_EQ(count(r.db, "devices WHERE revoked = 0 AND device_id = '" + a.id().to_string() + "'"), 1);
      EXPECT_EQ(crdt::version_vector_counter(r.vv, b.id()), 2u);

      const std::string rows = trust_rows(r.db);
      if (!first) first = rows;
      EXPECT_EQ(rows, *first);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace kitewharf::sync
