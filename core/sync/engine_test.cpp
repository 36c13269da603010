/*
 * Feeds batches of signed operations from simulated devices to apply_remote_ops and compares the
 * returned counts and refusal reasons with the rows left in the database. The tests lean on state
 * that lives across apply calls: the database, the version vector vv, the device clock, the signer
 * map and the quarantine table, so a second call continues from what the first left. Building an
 * operation uses up its device's next sequence number, so the order in which operations are
 * created matters as much as the order in which they are passed; set_last_seq moves that counter
 * to make gaps or to sign a number again.
 */
#include "core/sync/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/sync/revocation.h"
#include "core/sync/testing/apply_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::fresh_vault_db;
using testing::query_int;
using testing::sim_uuid;
using testing::SimDevice;

using testing::kNow;

using ApplyEngine = testing::ApplyFixture;

// An operation is applied only when its author's previous one has been. One that comes too early
// waits in isolated_ops, and the batch that brings the missing operation also applies the waiting
// one.
TEST_F(ApplyEngine, CausalGapIsQuarantinedUntilTheMissingOperationReleasesIt) {
  // The vector and the author's counter are both put at 4, so the next Create is seq 5 and counts
  // as the direct successor.
  vv.entries[a.id()] = 4;
  a.set_last_seq(4);
  const Operation op5 = a.create(sim_uuid(0xe0, 5), {{"title", "five"}}, kNow - 900);
  const Operation op6 = a.create(sim_uuid(0xe0, 6), {{"title", "six"}}, kNow - 800);
  const Operation op7 = a.create(sim_uuid(0xe0, 7), {{"title", "seven"}}, kNow - 700);

  // Seq 5 raises the vector to 5, so at most 6 is acceptable next and 7 is a gap.
  auto first = apply({op5, op7});
  ASSERT_TRUE(first) << format_vault_error(first.error());
  EXPECT_EQ(first->applied, 1u);
  const std::string gap = "causal gap: expected seq <= 6 for device " + a.id().to_string() + ", got 7";
  ASSERT_EQ(first->rejected.size(), 1u);
  // The outcome carries the reason with an "isolated: " prefix, while the quarantine row stores it
  // without one.
  EXPECT_EQ(first->rejected[0], (RejectedOp{op7.tracking_id, "isolated: " + gap}));
  EXPECT_EQ(isolated_reason(op7), gap);
  EXPECT_EQ(vv.entries[a.id()], 5u);

  auto second = apply({op6});
  ASSERT_TRUE(second) << format_vault_error(second.error());
  EXPECT_EQ(second->applied, 2u);  // 6, and 7 taken out of quarantine
  EXPECT_TRUE(second->rejected.empty());
  EXPECT_EQ(vv.entries[a.id()], 7u);
  EXPECT_EQ(count("isolated_ops"), 0);
  EXPECT_EQ(query_int(db, "SELECT MAX(seq) FROM op_log"), 7);
  EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xe0, 7))->at("title"), "seven");
}

// A device with no entry in the vector counts as being at 0: seq 1 is its next operation, seq 0 is
// already covered and so a duplicate, and seq 3 is a gap.
TEST_F(ApplyEngine, SequenceNumbersOfADeviceAbsentFromTheVector) {
  const Operation one = b.create(sim_uuid(0xe1, 1), {{"title", "x"}}, kNow - 500);
  b.set_last_seq(2);
  const Operation three = b.create(sim_uuid(0xe1, 3), {{"title", "z"}}, kNow - 400);
  b.set_last_seq(std::uint64_t(-1));  // the next one signs seq 0
  const Operation zero = b.create(sim_uuid(0xe1, 0), {{"title", "y"}}, kNow - 300);

  // Seq 3 is judged before seq 1 is applied, so its message says 1 was expected. Applying seq 1
  // afterwards does not release it, because seq 2 is still absent, and the vector stays at 1.
  auto out = apply({three, zero, one});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 1u);
  EXPECT_EQ(out->duplicates, 1u);
  ASSERT_EQ(out->rejected.size(), 1u);
  EXPECT_EQ(out->rejected[0].reason,
            "isolated: causal gap: expected seq <= 1 for device " + b.id().to_string() + ", got 3");
  EXPECT_EQ(vv.entries[b.id()], 1u);
}

// The bound is compared with the local clock at kNow: a stamp 300,000 ms ahead is accepted, one
// 300,001 ms ahead is quarantined.
TEST_F(ApplyEngine, ClockDriftBoundIsFiveMinutesInclusive) {
  const Operation at_bound = a.create(sim_uuid(0xe2, 1), {{"title", "edge"}}, kNow + 300'000 - 1);
  ASSERT_EQ(at_bound.hlc.wall_time, kNow + 300'000 - 1);  // the field stamp took the millisecond before
  const Operation exact = a.update(sim_uuid(0xe2, 1), "title", "at bound", kNow + 300'000);
  const Operation beyond = a.update(sim_uuid(0xe2, 1), "title", "too far", kNow + 300'001);

  auto out = apply({at_bound, exact, beyond});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 2u);
  ASSERT_EQ(out->rejected.size(), 1u);
  const std::string drift = "clock drift: op wall_time " + std::to_string(kNow + 300'001) + " > local " +
                            std::to_string(kNow) + " + max_drift";
  EXPECT_EQ(out->rejected[0].reason, "isolated: " + drift);
  EXPECT_EQ(isolated_reason(beyond), drift);
  // The refused stamp must not move the device clock. Had it been received too, the clock would
  // stand at kNow + 300,001 and a far-off clock could drag this device along.
  EXPECT_EQ(device_clock.wall_time, kNow + 300'000);  // received from the accepted stamp
  EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xe2, 1))->at("title"), "at bound");
}

TEST_F(ApplyEngine, OwnAndLoggedOperationsAreDuplicatesBeforeAnyOtherCheck) {
  // This simulated device has the local device's own id, so its operation looks like one that came
  // back from a peer.
  SimDevice own(local, 0x77);
  const Operation mine = own.create(sim_uuid(0xe3, 1), {{"title", "mine"}}, kNow - 50);
  Operation logged = a.create(sim_uuid(0xe3, 2), {{"title", "a"}}, kNow - 40);
  ASSERT_TRUE(apply({logged}));
  Operation replay = logged;
  replay.signature[0] ^= 1;  // bad signature
  signers.clear();           // and the author no longer a signer

  // The replay has seq 1, which the vector already covers. With a broken signature and an empty
  // signer map, a check of either made first would have reported a refusal instead of a duplicate.
  auto out = apply({mine, replay});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->duplicates, 2u);
  EXPECT_TRUE(out->rejected.empty());
  EXPECT_EQ(count("entries"), 1);  // own operation not read or written
}

// Three refusals with different fates: an unknown author's operation is kept in quarantine, while
// a bad signature and a foreign stamp are refused without leaving a row.
TEST_F(ApplyEngine, RefusalsOfUntrustedOperations) {
  SimDevice stranger(sim_uuid(0xc0, 3), 0xc3);
  Operation tampered = a.create(sim_uuid(0xe4, 1), {{"title", "t"}}, kNow - 30);
  // The payload changes after signing, so the signature no longer matches the bytes it covers.
  tampered.encrypted_delta.back() ^= 1;
  SimDevice impostor(b.id(), 0xb2);
  // The stamp names a as its device although the operation is signed under b's id. Stamps order
  // concurrent writes by device too, so an author may only use its own.
  const crdt::Hlc foreign_stamp{kNow - 20, 0, a.id()};
  Operation foreign = impostor.sign(foreign_stamp, OpType::Delete, sim_uuid(0xe4, 2), std::nullopt, {});

  struct Case {
    std::string_view name;
    Operation op;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unknown author (kept until its DeviceAuth comes)", stranger.create(sim_uuid(0xe4, 3), {}, kNow - 10),
       "isolated: unknown device " + stranger.id().to_string()},
      {"bad signature", tampered, "invalid signature"},
      {"stamp of another device", foreign,
       "clock stamp of another device: " + a.id().to_string() + " in an operation of " + b.id().to_string()},
  };
  // The cases share one database and run one after the other, so the counts after the loop are
  // totals over all three.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = apply({c.op});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->rejected.size(), 1u);
    EXPECT_EQ(out->rejected[0], (RejectedOp{c.op.tracking_id, c.reason}));
  }
  EXPECT_EQ(count("op_log"), 0);
  EXPECT_EQ(count("isolated_ops"), 1);  // only the stranger's
  // None of the refusals may advance a counter, or the author's genuine operation with the same
  // number would later be taken for a duplicate.
  EXPECT_TRUE(vv.entries.empty());
}

// An entry payload its author sealed under a vault key this device does not hold yet (announced
// at a seq where it holds another version of the author's) is refused in its place and the
// batch goes on; once the key is held, the operation comes again and releases what waited.
TEST_F(ApplyEngine, APayloadUnderAKeyNotHeldIsRefusedUntilTheKeyIsHeld) {
  std::array<std::uint8_t, 32> next_key{};
  next_key.fill(0x5e);
  const Operation one = a.create(sim_uuid(0xeb, 1), {{"title", "one"}}, kNow - 300);
  // Made only to obtain a valid stamp, field key and encoded delta for seq 2. Its payload is
  // opened and sealed again under next_key below.
  const Operation sealed_here = a.update(sim_uuid(0xeb, 1), "title", "two", kNow - 200);
  auto plain = crypto::open_sealed(testing::kSimVaultKey, sealed_here.encrypted_delta, {});
  ASSERT_TRUE(plain);
  auto resealed = crypto::seal_xchacha(next_key, plain->span(), {});
  ASSERT_TRUE(resealed);
  // Takes the counter back to 1 so that the newly sealed operation is signed as seq 2 in place of
  // sealed_here, and the Create after it becomes seq 3.
  a.set_last_seq(1);
  const Operation two = a.sign(sealed_here.hlc, OpType::Update, sealed_here.entry_id, sealed_here.field_key,
                               std::move(*resealed));
  const Operation three = a.create(sim_uuid(0xeb, 3), {{"title", "three"}}, kNow - 100);
  const Operation other = b.create(sim_uuid(0xeb, 4), {{"title", "b"}}, kNow - 100);

  // Applied are a's seq 1 and b's Create. Seq 2 is refused without going to quarantine, a's
  // counter stays at 1, and so seq 3 waits behind it.
  const ApplyOutcome first = apply_ok({one, two, three, other});
  EXPECT_EQ(first.applied, 2u);
  ASSERT_EQ(first.rejected.size(), 2u);
  EXPECT_EQ(first.rejected[0],
            (RejectedOp{two.tracking_id, "payload sealed under a vault key not held here"}));
  EXPECT_TRUE(first.rejected[1].reason.starts_with("isolated: causal gap")) << first.rejected[1].reason;
  EXPECT_EQ(vv.entries[a.id()], 1u);
  EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xeb, 1))->at("title"), "one");

  const std::vector<crypto::SecretBytes> held = [&] {
    std::vector<crypto::SecretBytes> keys;
    keys.push_back(crypto::SecretBytes::from(next_key));
    return keys;
  }();
  // The vault key passed to the call stays the old one; next_key is only an additional key that
  // payloads may be opened with.
  const ApplyServices services{&clock, &os_random(), held};
  // Only seq 2 is sent again. It has to be, since the first call kept no copy of it, whereas seq 3
  // comes out of quarantine by itself.
  auto second = apply_remote_ops(db, testing::kSimVaultKey, local, std::vector<Operation>{two}, signers, vv,
                                 device_clock, services, default_handlers());
  ASSERT_TRUE(second) << format_vault_error(second.error());
  EXPECT_EQ(second->applied, 2u);  // two, and three out of quarantine
  EXPECT_TRUE(second->rejected.empty());
  EXPECT_EQ(vv.entries[a.id()], 3u);
  EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xeb, 1))->at("title"), "two");
  EXPECT_EQ(count("isolated_ops"), 0);
}

// A batch large enough to have its signatures checked ahead, on several threads: a tampered
// operation and one signed with another key among valid ones are refused each in its place,
// and the author's later operations wait behind the refused one.
TEST_F(ApplyEngine, SignaturesCheckedAheadInALargeBatchRefuseExactlyTheBadOnes) {
  SimDevice impostor(b.id(), 0xb7);
  std::vector<Operation> ops;
  // The two authors alternate: index 2 * i holds a's seq i + 1 and index 2 * i + 1 holds b's.
  // Index 60 is therefore a's seq 31, and index 121 is b's seq 61.
  for (std::uint8_t i = 0; i < 100; ++i) {
    ops.push_back(a.create(sim_uuid(0xe9, i), {{"title", "a"}}, kNow - 5'000 + i));
    ops.push_back(b.create(sim_uuid(0xea, i), {{"title", "b"}}, kNow - 5'000 + i));
  }
  ops[2 * 30].encrypted_delta.back() ^= 1;   // a's 31st
  const Operation source = ops[2 * 60 + 1];  // b's 61st, signed anew by another key
  // The impostor's counter is set to 60, so the replacement carries seq 61 like the original and
  // differs in its signing key, not in its place in the sequence.
  impostor.set_last_seq(source.seq - 1);
  ops[2 * 60 + 1] =
      impostor.sign(source.hlc, source.op_type, source.entry_id, source.field_key, source.encrypted_delta);

  const ApplyOutcome out = apply_ok(ops);
  // a gets as far as seq 30 and b as far as seq 60. Behind the two bad ones wait a's 32 to 100 (69
  // operations) and b's 62 to 100 (39), which with the 90 applied makes 200.
  EXPECT_EQ(out.applied, 30u + 60u);
  ASSERT_EQ(out.rejected.size(), 2u + 69u + 39u);
  std::size_t invalid = 0;
  for (const RejectedOp& r : out.rejected) {
    if (r.reason == "invalid signature") {
      ++invalid;
      EXPECT_TRUE(r.tracking_id == ops[2 * 30].tracking_id || r.tracking_id == ops[2 * 60 + 1].tracking_id);
    } else {
      EXPECT_TRUE(r.reason.starts_with("isolated: causal gap")) << r.reason;
    }
  }
  EXPECT_EQ(invalid, 2u);
  EXPECT_EQ(vv.entries[a.id()], 30u);
  EXPECT_EQ(vv.entries[b.id()], 60u);
}

TEST_F(ApplyEngine, QuarantiningTheSameOperationTwiceKeepsTheFirstRow) {
  // Skips seq 1, so the operation is a gap on both calls.
  a.set_last_seq(1);
  const Operation late = a.create(sim_uuid(0xe5, 2), {{"title", "2"}}, kNow - 10);
  auto first = apply({late});
  clock.advance_ms(5'000);
  auto second = apply({late});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->rejected.size(), 1u);
  EXPECT_EQ(second->rejected, first->rejected);
  EXPECT_EQ(count("isolated_ops"), 1);
  // The second attempt came 5,000 ms later, yet the row still has the time of the first, so a
  // repeated delivery does not restart the wait.
  EXPECT_EQ(query_int(db, "SELECT isolated_at FROM isolated_ops"), static_cast<std::int64_t>(kNow));
}

// Sequence numbers are counted per device, but a tracking id must be unique across the whole log.
// Here b's seq 1 passes the sequence check and is refused for carrying the id of a's seq 1.
TEST_F(ApplyEngine, ATrackingIdAlreadyLoggedIsRefusedBeforeDispatch) {
  const Operation first = a.create(sim_uuid(0xe6, 1), {{"title", "a"}}, kNow - 30);
  Operation copy = b.create(sim_uuid(0xe6, 2), {{"title", "b"}}, kNow - 20);
  copy.tracking_id = first.tracking_id;  // not signed: the signature still holds

  auto out = apply({first, copy});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 1u);
  ASSERT_EQ(out->rejected.size(), 1u);
  EXPECT_EQ(out->rejected[0].reason, "tracking id " + first.tracking_id.to_string() +
                                         " is already logged for device " + a.id().to_string() + " seq 1");
  EXPECT_EQ(count("op_log"), 1);
  EXPECT_EQ(count("entries"), 1);  // the copy's entry was never written
  // b's counter must not move for the refused copy, so b's seq 1 is still open.
  EXPECT_FALSE(vv.entries.contains(b.id()));
}

TEST_F(ApplyEngine, ATypeWithoutAHandlerIsRefusedAndHoldsBackItsDevice) {
  SimDevice fresh(sim_uuid(0xd0, 4), 0xd4);
  const records::DeviceAuthPayload payload{
      fresh.id(), std::vector<std::uint8_t>(32, 7),
      std::vector<std::uint8_t>(fresh.public_key().begin(), fresh.public_key().end()), kNow};
  const std::string json = records::write_device_auth_payload(payload);
  const Operation auth = a.sign(a.stamp(kNow - 100), OpType::DeviceAuth, fresh.id(), std::nullopt,
                                testing::seal_for_test(testing::text_bytes(json)));
  const Operation by_fresh = fresh.create(sim_uuid(0xe7, 1), {{"title", "new"}}, kNow - 90);
  const Operation next_of_a = a.create(sim_uuid(0xe7, 2), {{"title", "a2"}}, kNow - 80);

  HandlerTable without_auth = default_handlers();
  // Empties the slot, which stands for an operation type this engine cannot apply.
  without_auth.set(OpType::DeviceAuth, nullptr);
  // One refusal causes the other two: without the DeviceAuth the new device stays unknown, and a's
  // counter stays at 0, so a's seq 2 is a gap.
  auto refused = apply_with({auth, by_fresh, next_of_a}, without_auth);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->rejected.size(), 3u);
  EXPECT_EQ(refused->rejected[0].reason, "no handler for DeviceAuth operations");
  EXPECT_EQ(refused->rejected[1].reason, "isolated: unknown device " + fresh.id().to_string());
  EXPECT_EQ(refused->rejected[2].reason.rfind("isolated: causal gap: expected seq <= 1", 0), 0u);

  // With the DeviceAuth handler in its slot the same batch applies entirely: the new device
  // signs the rest of the batch.
  auto applied = apply({auth, by_fresh});
  ASSERT_TRUE(applied);
  // The new device's Create was quarantined by the first call and is passed again here, but it
  // counts once.
  EXPECT_EQ(applied->applied, 3u);  // auth, the new device's Create, and a's quarantined Create
  EXPECT_TRUE(applied->rejected.empty());
  EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xe7, 1))->at("title"), "new");
  EXPECT_FALSE(signers.contains(fresh.id()));  // the caller's map is not changed
}

// The revocation names b's seq 1 as the last valid one. What b signed above it is refused, but a
// Delete among it is kept as a pending review for the user to decide.
TEST_F(ApplyEngine, ADeviceRevokedInTheBatchHasItsLaterDeleteHeldForReview) {
  const Uuid entry = sim_uuid(0xe8, 1);
  const Operation create = b.create(entry, {{"title", "keep"}}, kNow - 100);
  const Operation revoke =
      a.sign(a.stamp(kNow - 90), OpType::DeviceRevoke, b.id(), revocation_field_key(create.seq), {});
  const Operation remove = b.remove(entry, kNow - 80);
  const Operation edit = b.update(entry, "title", "vandal", kNow - 70);
  auto out = apply({create, revoke, remove, edit});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 2u);  // the Create (up to the cut-off) and the revocation
  const std::string revoked = "device " + b.id().to_string() + " is revoked";
  ASSERT_EQ(out->rejected.size(), 2u);
  EXPECT_EQ(out->rejected[0], (RejectedOp{remove.tracking_id, revoked}));
  // This is b's seq 3 and its seq 2 was never logged, yet the reason given is the revocation and
  // not a causal gap.
  EXPECT_EQ(out->rejected[1], (RejectedOp{edit.tracking_id, revoked}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pending_delete_reviews WHERE status = 'pending'"), 1);
  // The single review row belongs to the Delete, b's seq 2; the refused Update leaves none.
  EXPECT_EQ(query_int(db, "SELECT source_seq FROM pending_delete_reviews"),
            static_cast<std::int64_t>(remove.seq));
  EXPECT_EQ(query_int(db, "SELECT MAX(seq) FROM op_log WHERE device_id = '" + b.id().to_string() + "'"), 1)
      << "nothing above the cut-off is logged";
  EXPECT_EQ(query_int(db, "SELECT deleted FROM entries"), 0);
  EXPECT_EQ(testing::entry_fields(db, entry)->at("title"), "keep");
}

TEST_F(ApplyEngine, OperationsThatWaitedAndAppliedInTheSameBatchAreNotReportedRejected) {
  SimDevice fresh(sim_uuid(0xd0, 5), 0xd5);
  const records::DeviceAuthPayload payload{
      fresh.id(), std::vector<std::uint8_t>(32, 7),
      std::vector<std::uint8_t>(fresh.public_key().begin(), fresh.public_key().end()), kNow};
  const Operation auth =
      a.sign(a.stamp(kNow - 100), OpType::DeviceAuth, fresh.id(), std::nullopt,
             testing::seal_for_test(testing::text_bytes(records::write_device_auth_payload(payload))));
  const Operation by_fresh = fresh.create(sim_uuid(0xea, 1), {{"title", "new"}}, kNow - 90);
  const Operation b1 = b.create(sim_uuid(0xea, 2), {{"title", "b1"}}, kNow - 80);
  const Operation b2 = b.update(sim_uuid(0xea, 2), "title", "b2", kNow - 70);
  // The new device's operation before its DeviceAuth, b's second before its first.
  auto out = apply({by_fresh, b2, auth, b1});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 4u);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(out->rejected.empty()) << out->rejected.front().reason;
  EXPECT_EQ(count("isolated_ops"), 0);
  EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xea, 1))->at("title"), "new");
  EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xea, 2))->at("title"), "b2");
}

TEST_F(ApplyEngine, AStorageErrorKeepsTheOperationsBeforeIt) {
  std::vector<Operation> ops;
  for (std::uint8_t i = 1; i <= 4; ++i)
    ops.push_back(a.create(sim_uuid(0xe9, i), {{"title", "t"}}, kNow - 100 + i));
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open. Create writes its
  // entry row before its log row, so the third entry already exists when the trigger fires.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER fail_third BEFORE INSERT ON op_log WHEN NEW.seq = 3 "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));

  auto out = apply(ops);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(count("op_log"), 2);
  // Two and not three: the third operation's entry row is undone together with its log row, and
  // the fourth is not applied.
  EXPECT_EQ(count("entries"), 2);
  EXPECT_EQ(vv.entries[a.id()], 2u);
  EXPECT_GE(device_clock.wall_time, ops[2].hlc.wall_time);  // the clock had taken the third stamp

  ASSERT_TRUE(db.exec("DROP TRIGGER fail_third;"));
  // The same batch can simply be sent again: the vector was left at 2, so seqs 1 and 2 are
  // duplicates and 3 and 4 are applied.
  out = apply(ops);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 2u);
  EXPECT_EQ(out->duplicates, 2u);
  EXPECT_EQ(vv.entries[a.id()], 4u);
}

TEST_F(ApplyEngine, AHandlerFailingHalfWayLeavesNoneOfItsRows) {
  const Uuid entry = sim_uuid(0xeb, 1);
  // The second operation sets a field the entry does not have yet, so it replaces nothing and
  // writes no conflict row. The third replaces the title "one" and is the first to reach the
  // trigger.
  const std::vector<Operation> ops = {a.create(entry, {{"title", "one"}}, kNow - 300),
                                      a.update(entry, "url", "https://two", kNow - 200),
                                      a.update(entry, "title", "three", kNow - 100)};
  // The third writes its entry row and op_log row before its conflict row fails.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER fail_conflict BEFORE INSERT ON conflict_history "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));
  auto out = apply(ops);
  ASSERT_FALSE(out);
  EXPECT_EQ(count("op_log"), 2);
  EXPECT_EQ(vv.entries[a.id()], 2u);
  // The title is still "one", so the entry row already written by the third operation was taken
  // back.
  EXPECT_EQ(testing::entry_fields(db, entry),
            (std::map<std::string, std::string>{{"title", "one"}, {"url", "https://two"}}));
}

TEST_F(ApplyEngine, AFailureThatEndsTheWholeTransactionStillKeepsTheOperationsBeforeIt) {
  std::vector<Operation> ops;
  for (std::uint8_t i = 1; i <= 3; ++i)
    ops.push_back(a.create(sim_uuid(0xea, i), {{"title", "t"}}, kNow - 100 + i));
  // Unlike ABORT, RAISE(ROLLBACK) ends the whole transaction, including savepoints and uncommitted
  // work of earlier operations in it.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER drop_all BEFORE INSERT ON op_log WHEN NEW.seq = 3 "
              "BEGIN SELECT RAISE(ROLLBACK, 'injected rollback'); END;"));
  auto out = apply(ops);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), VaultError::Kind::Database);
  // The first two operations must be in the database even so, and the vector must agree with them:
  // a counter ahead of the log would make later deliveries of the lost operations look like
  // duplicates.
  EXPECT_EQ(count("op_log"), 2);
  EXPECT_EQ(count("entries"), 2);
  EXPECT_EQ(vv.entries[a.id()], 2u);
}

}  // namespace
}  // namespace kitewharf::sync
