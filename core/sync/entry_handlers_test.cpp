/*
 * Signs operations as simulated devices, runs them through the apply engine and checks what is
 * left in the vault database: entry rows, the log, conflict history, isolated operations and
 * delete reviews. Stamps sit at chosen distances before kNow, and delivery often goes against
 * their order, because the end state has to follow the stamps and not the arrival. An operation
 * ends as applied, superseded or rejected with a reason, while some faults fail the whole call.
 * Where earlier operations of a device were refused or not delivered, the test sets that device's
 * counter in the version vector by hand.
 */
#include "core/sync/entry_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/sync/testing/apply_fixture.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::kNow;
using testing::query_int;
using testing::sim_uuid;

// Helpers that read the stored state back after a batch. The row and conflict readers return
// something comparable even when the read fails, so the remaining checks of a test still run.
class EntryHandlers : public testing::ApplyFixture {
 protected:
  // The lookup has two layers, the success of the query and the presence of the row. If either is
  // missing the test fails and gets a default row, so callers can use its members without a check.
  EntryRow row(const Uuid& entry) {
    store::StatementCache sql(db);
    auto found = query_entry_row(sql, entry);
    EXPECT_TRUE(found && *found);
    return found && *found ? std::move(**found) : EntryRow{};
  }
  // The entry must already be stored and have a title; where no entry is expected, tests count the
  // rows instead.
  std::string title(const Uuid& entry) { return testing::entry_fields(db, entry)->at("title"); }
  // The opened value of the only conflict row of `field`.
  std::string conflict_value(std::string_view field) {
    // Only the first matching row is read, so a test that makes several conflicts on one field has
    // to clear the table in between.
    auto stmt = db.prepare("SELECT old_value FROM conflict_history WHERE field_key = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, field));
    auto has = stmt->step();
    // Marker strings let the caller's EXPECT_EQ show which stage failed next to the value it
    // expected.
    if (!has || !*has) return "<no conflict row>";
    // Losing values are stored sealed under the vault key, so they have to be opened before their
    // text can be compared.
    auto plain = crypto::open_sealed(testing::kSimVaultKey, stmt->column_blob(0), {});
    if (!plain) return "<does not open>";
    return std::string(reinterpret_cast<const char*>(plain->span().data()), plain->size());
  }

  // googletest builds a new fixture object for each test, so the shared id does not mix the
  // entries of different tests.
  const Uuid entry = sim_uuid(0xe0, 1);
};

// The edit waits in isolated_ops under a reason that names its entry, and the arrival of the
// Create replays it from there. Waiting still counts as applied, although no entry row exists yet.
TEST_F(EntryHandlers, AnEditArrivingBeforeItsEntryIsKept) {
  // Batches go per device in device-id order, so b's edit of a's entry may come first.
  const Operation create = a.create(entry, {{"title", "first"}, {"url", "u"}}, kNow - 100);
  const Operation edit = b.update(entry, "title", "edited", kNow - 50);
  ApplyOutcome out = apply_ok({edit});
  EXPECT_EQ(out.applied, 1u);
  EXPECT_EQ(count("entries"), 0);
  EXPECT_EQ(isolated_reason(edit), "awaiting entry " + entry.to_string());
  EXPECT_EQ(count("op_log"), 1);  // logged, so the version vector and peers move on

  out = apply_ok({create});
  EXPECT_EQ(out.applied, 1u);
  EXPECT_EQ(title(entry), "edited");
  EXPECT_EQ(testing::entry_fields(db, entry)->at("url"), "u");
  // The Create is stamped kNow - 100 and the edit kNow - 50, so the replayed edit leaves its own,
  // newer stamp on the row.
  EXPECT_EQ(row(entry).stamp, edit.hlc);
  EXPECT_EQ(count("isolated_ops"), 0);
  // The replayed edit goes through normal conflict handling: it overwrites the title the Create
  // brought, and that title is kept as the losing value.
  EXPECT_EQ(conflict_value("title"), "first");

  // The same within one batch.
  const Uuid other = sim_uuid(0xe0, 2);
  const Operation edit2 = b.update(other, "title", "edited too", kNow - 30);
  const Operation create2 = a.create(other, {{"title", "second"}}, kNow - 60);
  out = apply_ok({edit2, create2});
  EXPECT_EQ(out.applied, 2u);
  EXPECT_EQ(title(other), "edited too");
}

// The Delete has no row to mark when it arrives, so it must take effect once the Create has made
// one. The tombstone keeps the fields, which is why the title can still be read afterwards.
TEST_F(EntryHandlers, ADeleteArrivingBeforeItsEntryStillDeletes) {
  const Operation create = a.create(entry, {{"title", "gone"}}, kNow - 100);
  const Operation remove = b.remove(entry, kNow - 50);
  ApplyOutcome out = apply_ok({remove, create});
  EXPECT_EQ(out.applied, 2u);
  const EntryRow stored = row(entry);
  EXPECT_TRUE(stored.deleted);
  EXPECT_EQ(stored.deleted_at, remove.hlc.wall_time);
  EXPECT_EQ(title(entry), "gone");
}

TEST_F(EntryHandlers, AWinningEditOfAnOlderFieldKeepsTheRowStamp) {
  // a creates at 10 and edits the title at 30; b, whose clock is behind, edits the user name
  // at 20 and deletes at 25. The Delete is older than a's title edit, so the entry lives
  // whichever way the operations arrive.
  const Operation create = a.create(entry, {{"title", "t0"}, {"username", "u0"}}, kNow - 10'000);
  const Operation title_edit = a.update(entry, "title", "t1", kNow - 3'000);
  const Operation user_edit = b.update(entry, "username", "u1", kNow - 8'000);
  const Operation remove = b.remove(entry, kNow - 5'000);

  ApplyOutcome out = apply_ok({create, title_edit, user_edit, remove});
  EXPECT_EQ(out.applied, 3u);
  EXPECT_EQ(out.superseded, 1u);  // the Delete
  // The user name edit at kNow - 8000 applies because its field was last written at kNow - 10000,
  // yet the row stamp must stay at the title edit's kNow - 3000. If it dropped to kNow - 8000, the
  // Delete at kNow - 5000 would look newer than the row and remove a live entry.
  EXPECT_EQ(row(entry).stamp, title_edit.hlc);
  EXPECT_FALSE(row(entry).deleted);

  // A second database gets the same four operations with b's edit and Delete ahead of the Create
  // they depend on.
  store::Database other = testing::fresh_vault_db(dir.path() / "other.db", {&a, &b});
  crdt::VersionVector other_vv;
  crdt::Hlc other_clock{};
  const std::vector<Operation> b_first = {user_edit, remove, create, title_edit};
  // Called directly with its own version vector and clock, since the fixture's already count these
  // operations as received.
  auto other_out = apply_remote_ops(other, testing::kSimVaultKey, local, b_first, signers, other_vv,
                                    other_clock, {&clock, &os_random()});
  ASSERT_TRUE(other_out);
  store::StatementCache sql(other);
  const auto other_row = query_entry_row(sql, entry);
  ASSERT_TRUE(other_row && *other_row);
  EXPECT_FALSE((*other_row)->deleted);
  EXPECT_EQ((*other_row)->stamp, title_edit.hlc);
  // The opened fields are compared and not the blobs, because each database seals its rows with
  // nonces of its own.
  EXPECT_EQ(testing::entry_fields(other, entry), testing::entry_fields(db, entry));
}

// The stored blob must differ from the one sent and still open to the same bytes. Stamp and
// creation time come from the Create and not from the local clock, so they do not depend on when
// it arrives.
TEST_F(EntryHandlers, CreateOfANewEntryIsSealedAgainWithItsOwnNonce) {
  const Operation create = a.create(entry, {{"title", "new"}}, kNow - 100);
  EXPECT_EQ(apply_ok({create}).applied, 1u);
  const EntryRow stored = row(entry);
  EXPECT_NE(stored.encrypted_blob, create.encrypted_delta);
  auto stored_plain = crypto::open_sealed(testing::kSimVaultKey, stored.encrypted_blob, {});
  auto sent_plain = crypto::open_sealed(testing::kSimVaultKey, create.encrypted_delta, {});
  ASSERT_TRUE(stored_plain && sent_plain);
  EXPECT_TRUE(std::equal(stored_plain->span().begin(), stored_plain->span().end(), sent_plain->span().begin(),
                         sent_plain->span().end()));
  EXPECT_EQ(stored.stamp, create.hlc);
  EXPECT_EQ(stored.created_at, static_cast<std::int64_t>(create.hlc.wall_time));
}

// The second Create, at kNow - 800, is newer than the first at kNow - 1000 but older than the edit
// at kNow - 500, so its title loses. It still counts as applied, and created_at stays with the
// first Create.
TEST_F(EntryHandlers, AnotherCreateOfALiveEntryKeepsNewerContentAndStamp) {
  const Operation create = a.create(entry, {{"title", "orig"}}, kNow - 1'000);
  const Operation edit = a.update(entry, "title", "newer", kNow - 500);
  const Operation stale = b.create(entry, {{"title", "stale"}}, kNow - 800);
  ApplyOutcome out = apply_ok({create, edit, stale});
  EXPECT_EQ(out.applied, 3u);
  EXPECT_EQ(title(entry), "newer");
  EXPECT_EQ(row(entry).stamp, edit.hlc);
  EXPECT_EQ(row(entry).created_at, static_cast<std::int64_t>(create.hlc.wall_time));
  // Type code 0 is Create: both are logged, although the second left the title as it was.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM op_log WHERE op_type = 0"), 2);
}

TEST_F(EntryHandlers, ACreateBringsATombstoneBackOnlyWhenNewer) {
  const Operation create = a.create(entry, {{"title", "kept"}}, kNow - 1'000);
  // Signed with a stamp built by hand, so that the logical counter is known: 3 here, for the
  // comparison with the Creates below.
  const Operation remove = b.sign(crdt::Hlc{kNow - 500, 3, b.id()}, OpType::Delete, entry, std::nullopt, {});
  apply_ok({create, remove});
  // The wall time equals the Delete's, but logical counter 1 is below 3, so this Create is older
  // and the tombstone stays.
  const Operation same_ms =
      a.sign(crdt::Hlc{kNow - 500, 1, a.id()}, OpType::Create, entry, std::nullopt, create.encrypted_delta);
  ApplyOutcome out = apply_ok({same_ms});
  EXPECT_EQ(out.superseded, 1u);
  EXPECT_TRUE(row(entry).deleted);

  // Wall time is compared before the counter, so one millisecond more wins even with counter 0
  // against 3.
  const Operation later =
      a.sign(crdt::Hlc{kNow - 499, 0, a.id()}, OpType::Create, entry, std::nullopt, create.encrypted_delta);
  out = apply_ok({later});
  EXPECT_EQ(out.applied, 1u);
  const EntryRow back = row(entry);
  EXPECT_FALSE(back.deleted);
  EXPECT_EQ(back.stamp, later.hlc);
  EXPECT_EQ(title(entry), "kept");
  // Bringing the entry back has to clear the deletion time too, or a live row would still carry
  // one.
  EXPECT_EQ(query_int(db, "SELECT deleted_at IS NULL FROM entries"), 1);
}

TEST_F(EntryHandlers, UpdatesRecordTheValueThatLost) {
  const Operation create = a.create(entry, {{"title", "same"}, {"notes", "n0"}}, kNow - 1'000);
  apply_ok({create});
  // Set directly and not by an operation. If no update rewrites these two columns, the last check
  // reads 1 * 10 + 7 = 17.
  ASSERT_TRUE(db.exec("UPDATE entries SET favorite = 1, last_accessed = 7;"));

  struct Case {
    std::string_view name;
    Operation op;
    OpApplyResult::Kind kind;
    std::string field;
    std::optional<std::string> conflict;  // the losing value kept
  };
  std::vector<Case> cases;
  // Writing the text a field already holds is not skipped: the old copy goes to the history like
  // any other overwritten value.
  cases.push_back({"equal value still overwrites", a.update(entry, "title", "same", kNow - 900),
                   OpApplyResult::Kind::Applied, "title", "same"});
  cases.push_back({"new field leaves no conflict", a.update(entry, "url", "https://x", kNow - 800),
                   OpApplyResult::Kind::Applied, "url", std::nullopt});
  // The newer edit is delivered first and replaces n0, then the older one arrives too late. So the
  // value kept is the stored one in the first case and the incoming one in the second.
  const Operation newer = a.update(entry, "notes", "n-new", kNow - 100);
  const Operation older = b.update(entry, "notes", "n-old", kNow - 200);
  cases.push_back({"newer edit wins", newer, OpApplyResult::Kind::Applied, "notes", "n0"});
  cases.push_back({"older edit loses", older, OpApplyResult::Kind::Superseded, "notes", "n-old"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and build on each other, so their order matters. Clearing the
    // history first makes the count below belong to the current case alone.
    ASSERT_TRUE(db.exec("DELETE FROM conflict_history;"));
    ApplyOutcome out = apply_ok({c.op});
    EXPECT_EQ(c.kind == OpApplyResult::Kind::Applied ? out.applied : out.superseded, 1u);
    if (c.conflict) {
      EXPECT_EQ(count("conflict_history"), 1);
      EXPECT_EQ(conflict_value(c.field), *c.conflict);
      // The time recorded is that of the operation that arrived, even when it lost: kNow - 200 for
      // the older notes edit.
      EXPECT_EQ(query_int(db, "SELECT resolved_at FROM conflict_history"),
                static_cast<std::int64_t>(c.op.hlc.wall_time));
    } else {
      EXPECT_EQ(count("conflict_history"), 0);
    }
  }
  EXPECT_EQ(testing::entry_fields(db, entry)->at("notes"), "n-new");
  EXPECT_EQ(row(entry).stamp, newer.hlc);
  EXPECT_EQ(query_int(db, "SELECT favorite * 10 + last_accessed FROM entries"), 17);  // local marks kept
}

TEST_F(EntryHandlers, DeleteRules) {
  const Operation create = a.create(entry, {{"title", "t"}}, kNow - 1'000);
  apply_ok({create});
  // A Delete at exactly the row stamp deletes.
  const Operation tie = a.sign(create.hlc, OpType::Delete, entry, std::nullopt, {});
  EXPECT_EQ(apply_ok({tie}).applied, 1u);
  EXPECT_TRUE(row(entry).deleted);
  // A later Delete moves the deletion time to its own, an earlier one (arriving later) does not.
  const Operation later = b.remove(entry, kNow - 200);
  const Operation earlier = a.remove(entry, kNow - 600);
  // The entry is already deleted, so both only compete for the deletion time. kNow - 200 is handed
  // over before kNow - 600 and has to stay, which shows that the newest stamp counts and not the
  // last arrival.
  apply_ok({later, earlier});
  EXPECT_EQ(row(entry).deleted_at, later.hlc.wall_time);
  // Type code 2 is Delete: all three are logged, including the one that changed nothing.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM op_log WHERE op_type = 2"), 3);
}

// The review is settled even though there is no entry row to delete. The Delete itself serves as
// the decision, so its wall time, author and tracking id fill the decision columns.
TEST_F(EntryHandlers, ADeleteOfAnUnknownEntryApprovesItsPendingReviews) {
  ASSERT_TRUE(
      db.exec("INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, "
              "source_tracking_id, requested_at) VALUES ('r1', '" +
              entry.to_string() + "', 'dev', 4, 't1', 5);"));
  const Operation remove = b.remove(entry, kNow - 100);
  EXPECT_EQ(apply_ok({remove}).applied, 1u);
  EXPECT_EQ(count("op_log"), 1);
  EXPECT_EQ(count("entries"), 0);
  auto stmt = db.prepare(
      "SELECT status, decided_at, decided_by_device, decision_tracking_id FROM pending_delete_reviews");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_text(0), "approved");
  EXPECT_EQ(stmt->column_int64(1), static_cast<std::int64_t>(remove.hlc.wall_time));
  EXPECT_EQ(stmt->column_text(2), b.id().to_string());
  EXPECT_EQ(stmt->column_text(3), remove.tracking_id.to_string());
}

TEST_F(EntryHandlers, ADeleteMeetingAStampWithoutADeviceIsRejected) {
  apply_ok({a.create(entry, {{"title", "t"}}, kNow - 1'000)});
  // Spoils the device part of the stored stamp, so the Delete has no complete stamp to be compared
  // with. It is refused and not logged, which leaves one log row, the Create's, and a live entry.
  ASSERT_TRUE(db.exec("UPDATE entries SET hlc_device = 'not-a-uuid';"));
  const Operation remove = b.remove(entry, kNow - 100);
  ApplyOutcome out = apply_ok({remove});
  ASSERT_EQ(out.rejected.size(), 1u);
  EXPECT_EQ(out.rejected[0].reason, "entry has invalid hlc_device UUID");
  EXPECT_EQ(count("op_log"), 1);
  EXPECT_FALSE(row(entry).deleted);
}

TEST_F(EntryHandlers, DeleteReviewDecisions) {
  apply_ok({a.create(entry, {{"title", "t"}}, kNow - 1'000)});
  const Uuid held_delete = sim_uuid(0xdd, 1);
  // Signs a decision by a on the held Delete. No review row is inserted beforehand, so the first
  // decision has to create it.
  auto decide = [&](records::DeleteReviewDecision decision, std::uint64_t at) {
    const records::DeleteReviewDecisionPayload payload{held_delete, entry, decision, at, a.id()};
    return a.sign(a.stamp(at), OpType::DeleteReview, entry, records::write_delete_review_payload(payload),
                  {});
  };
  EXPECT_EQ(apply_ok({decide(records::DeleteReviewDecision::Reject, kNow - 500)}).applied, 1u);
  EXPECT_FALSE(row(entry).deleted);
  // Finds the review by the tracking id of the Delete it judges, the value both decisions share.
  auto status = [&] {
    auto stmt = db.prepare("SELECT status FROM pending_delete_reviews WHERE source_tracking_id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, held_delete.to_string()) && *stmt->step());
    return stmt->column_text(0);
  };
  EXPECT_EQ(status(), "rejected");

  // A newer approval may replace a rejection. It updates the same review row, hence the count of
  // 1, and deletes the entry as of the decision's time.
  EXPECT_EQ(apply_ok({decide(records::DeleteReviewDecision::Approve, kNow - 400)}).applied, 1u);
  EXPECT_EQ(status(), "approved");
  EXPECT_TRUE(row(entry).deleted);
  EXPECT_EQ(row(entry).deleted_at, kNow - 400);
  EXPECT_EQ(count("pending_delete_reviews"), 1);
}

// An approved review against an edit of another device, in every order of the three
// operations (the decision, the reviewer's Delete right after it, the edit): an edit made
// after the decision brings the entry back, one made before it stays deleted. The Create
// comes first or last, so the decision also meets an entry it has no row for yet.
TEST(DeleteReviewAgainstEdit, OneEntryInEveryArrivalOrder) {
  testing::SimDevice a{sim_uuid(0xa0, 1), 0xa1};
  testing::SimDevice b{sim_uuid(0xb0, 2), 0xb2};
  const Uuid entry = sim_uuid(0xe5, 1);
  const Operation create = b.create(entry, {{"title", "t"}}, kNow - 2'000);
  const records::DeleteReviewDecisionPayload payload{
      sim_uuid(0xdd, 1), entry, records::DeleteReviewDecision::Approve, kNow - 1'000, a.id()};
  const Operation decision = a.sign(a.stamp(kNow - 1'000), OpType::DeleteReview, entry,
                                    records::write_delete_review_payload(payload), {});
  const Operation reviewer_delete = a.remove(entry, kNow - 1'000);  // stamp 2, just after stamp 1
  struct Case {
    std::string_view name;
    std::uint64_t edit_at;
    bool live;
  };
  // Two cases, six orders of three operations and two places for the Create make 24 runs, each on
  // a fresh database.
  for (const Case c : {Case{"edit after the decision", kNow - 500, true},
                       Case{"edit before the decision", kNow - 1'500, false}}) {
    testing::SimDevice editor{b.id(), 0xb2};  // b again, its next number in both cases
    // If b itself signed both edits, the second would be numbered after the first, which that case
    // does not deliver.
    editor.set_last_seq(b.last_seq());
    const Operation edit = editor.update(entry, "title", "edited", c.edit_at);
    std::vector<Operation> ops = {decision, reviewer_delete, edit};
    // std::next_permutation returns false on wrapping round to the sorted order, so a start from
    // any other order would leave some out. The loop condition must compare in the same way.
    std::sort(ops.begin(), ops.end(),
              [](const Operation& x, const Operation& y) { return x.tracking_id < y.tracking_id; });
    do {
      for (const bool create_first : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (create_first ? ", create first" : ", create last"));
        kitewharf::testing::TempDir dir;
        store::Database db = testing::fresh_vault_db(dir.path() / "v.db", {&a, &b});
        const SignerMap signers = testing::signers_of({&a, &b});
        ManualClock clock{static_cast<std::int64_t>(kNow)};
        crdt::VersionVector vv;
        crdt::Hlc device_clock{};
        std::vector<Operation> delivery = ops;
        // The Create goes into a copy, because ops must keep its current permutation for the next
        // step of the loop.
        delivery.insert(create_first ? delivery.begin() : delivery.end(), create);
        for (const Operation& op : delivery) {
          // One operation per batch: each meets the state the earlier ones left.
          auto out =
              apply_remote_ops(db, testing::kSimVaultKey, sim_uuid(0x10, 9), std::vector<Operation>{op},
                               signers, vv, device_clock, {&clock, &os_random()});
          ASSERT_TRUE(out) << format_vault_error(out.error());
        }
        EXPECT_EQ(query_int(db, "SELECT deleted FROM entries") == 0, c.live);
        // The edit's title stands in both cases: even kNow - 1500 is newer than the Create at kNow
        // - 2000, and a deleted entry keeps its fields.
        EXPECT_EQ(testing::entry_fields(db, entry)->at("title"), "edited");
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM isolated_ops"), 0);
      }
    } while (std::next_permutation(ops.begin(), ops.end(), [](const Operation& x, const Operation& y) {
      return x.tracking_id < y.tracking_id;
    }));
  }
}

// An operation without the entry id or payload its type needs fails the whole call, instead of
// being listed as rejected. Nothing is logged and the version vector does not move.
TEST_F(EntryHandlers, MissingTargetsStopTheBatch) {
  struct Case {
    std::string_view name;
    Operation op;
    std::string text;
  };
  testing::SimDevice& d = a;
  // For a DeleteReview the field key argument carries the payload text. The text {} is a valid
  // object without the required field, so the error points at its closing brace, column 2.
  const std::vector<Case> cases = {
      {"create", d.sign(d.stamp(kNow - 90), OpType::Create, std::nullopt, std::nullopt, {}),
       "invalid header: Create op missing entry_id"},
      {"update", d.sign(d.stamp(kNow - 80), OpType::Update, std::nullopt, "title", {}),
       "invalid header: Update op missing entry_id"},
      {"delete", d.sign(d.stamp(kNow - 70), OpType::Delete, std::nullopt, std::nullopt, {}),
       "invalid header: Delete op missing entry_id"},
      {"review", d.sign(d.stamp(kNow - 60), OpType::DeleteReview, entry, std::nullopt, {}),
       "invalid header: DeleteReview op missing payload"},
      {"review text", d.sign(d.stamp(kNow - 50), OpType::DeleteReview, entry, "{}", {}),
       "serialization error: delete review payload: missing field `source_tracking_id` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One device signed all five in advance, so their numbers run on. Placing the counter just
    // below each makes it the next one expected, although none before it was stored.
    vv.entries[a.id()] = c.op.seq - 1;
    auto out = apply({c.op});
    ASSERT_FALSE(out);
    EXPECT_EQ(format_vault_error(out.error()), c.text);
    EXPECT_EQ(count("op_log"), 0);
    EXPECT_EQ(vv.entries[a.id()], c.op.seq - 1);
  }
}

// A Create or Update whose own payload no key here opens, or no reader here reads, is refused
// in its place: nothing of it is written, its author's counter stays below it, and the rest of
// the batch applies.
TEST_F(EntryHandlers, AnUnopenableOrUnreadablePayloadIsRefusedInItsPlace) {
  // Opens under no key held here, whereas text passed through sealed does open and only then fails
  // to decode.
  const std::vector<std::uint8_t> junk(48, 0x5a);
  const auto sealed = [](std::string_view text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return *crypto::seal_xchacha(testing::kSimVaultKey, bytes, {});
  };
  const Uuid known = sim_uuid(0xe0, 2);
  apply_ok({b.create(known, {{"title", "kept"}}, kNow - 500)});
  struct Case {
    std::string_view name;
    OpType type;
    Uuid target;
    std::optional<std::string> field;
    std::vector<std::uint8_t> payload;
    std::string reason;
  };
  const std::string not_held = "payload sealed under a vault key not held here";
  // An Update for an absent entry would normally wait for it. With a payload that cannot be opened
  // it is refused at once, which the empty isolated_ops below confirms.
  const std::vector<Case> cases = {
      {"create, new entry, no key", OpType::Create, entry, std::nullopt, junk, not_held},
      {"create, known entry, no key", OpType::Create, known, std::nullopt, junk, not_held},
      {"update, known entry, no key", OpType::Update, known, "title", junk, not_held},
      {"update, entry not here yet, no key", OpType::Update, entry, "title", junk, not_held},
      {"create, new entry, not content", OpType::Create, entry, std::nullopt, sealed("not cbor"),
       "serialization error: entry decode: "},
      {"create, known entry, not content", OpType::Create, known, std::nullopt, sealed("not cbor"),
       "serialization error: entry decode: "},
      {"update, not a delta", OpType::Update, known, "title", sealed("not cbor"),
       "serialization error: delta decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t logged = count("op_log");
    const Operation refused = a.sign(a.stamp(kNow - 40), c.type, c.target, c.field, c.payload);
    vv.entries[a.id()] = refused.seq - 1;
    // The case name is the value written, so the last check proves that this round's edit was
    // applied and not an earlier one's.
    const Operation other = b.update(known, "url", std::string(c.name), kNow - 30);
    ApplyOutcome out = apply_ok({refused, other});
    ASSERT_EQ(out.rejected.size(), 1u);
    // Only the start is compared, because the decoder's own detail follows the prefix.
    EXPECT_TRUE(out.rejected[0].reason.starts_with(c.reason)) << out.rejected[0].reason;
    EXPECT_EQ(out.rejected[0].tracking_id, refused.tracking_id);
    EXPECT_EQ(out.applied, 1u);
    EXPECT_EQ(vv.entries[a.id()], refused.seq - 1);
    // The one new log row is b's edit.
    EXPECT_EQ(count("op_log"), logged + 1);
    EXPECT_EQ(count("entries"), 1);
    EXPECT_EQ(count("isolated_ops"), 0);
    EXPECT_EQ(title(known), "kept");
    EXPECT_EQ(testing::entry_fields(db, known)->at("url"), c.name);
  }
}

}  // namespace
}  // namespace kitewharf::sync
