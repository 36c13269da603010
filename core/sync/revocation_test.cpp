// Revocation cut-offs: what a revoked device did up to the cut-off stays everywhere, what it
// did after is refused everywhere, whatever order the revocation, its operations and a
// snapshot arrive in.
#include "core/sync/revocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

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
      std::vector<Operation> all;
      for (const int g : order) {
        if (one_batch) {
          all.insert(all.end(), groups[g].begin(), groups[g].end());
        } else {
          (void)apply(r, groups[g]);
        }
      }
      if (one_batch) (void)apply(r, all);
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

}  // namespace
}  // namespace kitewharf::sync
