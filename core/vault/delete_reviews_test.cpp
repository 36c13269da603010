/*
 * Exercises the deciding and listing of delete reviews on a test vault, mostly by querying the
 * tables afterwards rather than trusting the returned status. Reviews are inserted with plain SQL,
 * which lets the tests plant rows with unknown statuses, malformed ids and negative times. The
 * approve and reject tests compare the new operations with the sequence number noted beforehand;
 * the failure tests compare a dump of the database from before and after the call.
 */
#include "core/vault/delete_reviews.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/vault/testing/listings_fixture.h"

namespace kitewharf::vault {
namespace {

using testing::TestVault;
using testing::text_of;

// These are written in the same lowercase, hyphenated form that the code prints, because the tests
// also use them as expected text in payloads, errors and audit details.
constexpr const char* kReviewId = "0a000000-0000-4000-8000-000000000001";
constexpr const char* kSourceDevice = "0b000000-0000-4000-8000-000000000002";
constexpr const char* kSourceTracking = "0c000000-0000-4000-8000-000000000003";

// Meant for valid literals: the parse result is dereferenced without a check.
Uuid id(const char* text) { return *Uuid::parse(text); }

// One text column of the first row of a query (empty when there is none).
std::string text_at(TestVault& t, const std::string& sql) {
  // A failed prepare or step and a NULL value also come back as empty text, so a comparison with
  // non-empty text fails cleanly instead of crashing.
  auto stmt = t.db().prepare(sql);
  if (!stmt) return {};
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return {};
  return stmt->column_text(0);
}

// The source sequence number is fixed at 7, which the audit and listing checks expect. The
// decision columns are not set, as for a review nobody has decided. Arguments go into the SQL
// unescaped, so they must not contain a single quote.
void add_review(TestVault& t, const std::string& review_id, const std::string& entry_id,
                const std::string& tracking, std::int64_t requested_at,
                const std::string& status = "pending") {
  t.exec(
      "INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, "
      "source_tracking_id, requested_at, status) VALUES ('" +
      review_id + "', '" + entry_id + "', '" + kSourceDevice + "', 7, '" + tracking + "', " +
      std::to_string(requested_at) + ", '" + status + "')");
}

TEST(DeleteReviews, ApproveWritesTheDecisionThenTheDeletionAndAnAuditRow) {
  TestVault t;
  const Uuid entry = t.add({{"title", "bank"}});
  add_review(t, kReviewId, entry.to_string(), kSourceTracking, 5);
  // Read after the entry is added, so the expected numbers n + 1 and n + 2 hold whatever the
  // set-up has logged before.
  const std::int64_t n = static_cast<std::int64_t>(t.vault().last_seq);

  ASSERT_EQ(text_of(resolve_delete_review(t.vault(), id(kReviewId), true)), "ok");

  const std::string me = t.vault().device_id.to_string();
  const std::string own = "FROM op_log WHERE device_id = '" + me + "' AND seq = ";
  EXPECT_EQ(t.scalar("SELECT op_type " + own + std::to_string(n + 1)), 9);  // DeleteReview
  EXPECT_EQ(t.scalar("SELECT op_type " + own + std::to_string(n + 2)), 2);  // Delete
  EXPECT_EQ(t.scalar("SELECT MAX(seq) FROM op_log"), n + 2);
  EXPECT_EQ(text_at(t, "SELECT entry_id " + own + std::to_string(n + 2)), entry.to_string());
  // The decision travels in field_key, so its encrypted delta must be empty.
  EXPECT_EQ(t.scalar("SELECT length(encrypted_delta) " + own + std::to_string(n + 1)), 0);

  // The clock supplies this time, so the test takes it from the log and then requires the payload
  // and the review row to carry the same value.
  const std::int64_t decided = t.scalar("SELECT hlc_wall " + own + std::to_string(n + 1));
  EXPECT_EQ(text_at(t, "SELECT field_key " + own + std::to_string(n + 1)),
            std::string("{\"source_tracking_id\":\"") + kSourceTracking + "\",\"entry_id\":\"" +
                entry.to_string() + "\",\"decision\":\"approve\",\"decided_at_ms\":" +
                std::to_string(decided) + ",\"decided_by_device\":\"" + me + "\"}");
  // Packs wall time and logical counter into one comparable number, given a counter below 65536.
  // Two stamps from the same millisecond, such as (5, 3) and (5, 4), become 327683 and 327684 and
  // still compare in order.
  EXPECT_LT(t.scalar("SELECT hlc_wall * 65536 + hlc_logical " + own + std::to_string(n + 1)),
            t.scalar("SELECT hlc_wall * 65536 + hlc_logical " + own + std::to_string(n + 2)));

  EXPECT_EQ(t.scalar("SELECT deleted FROM entries"), 1);
  // The trash time must come from the second stamp, that of the Delete operation, not from the
  // decision's.
  EXPECT_EQ(t.scalar("SELECT deleted_at FROM entries"),
            t.scalar("SELECT hlc_wall " + own + std::to_string(n + 2)));
  EXPECT_EQ(text_at(t, "SELECT status FROM pending_delete_reviews"), "approved");
  EXPECT_EQ(t.scalar("SELECT decided_at FROM pending_delete_reviews"), decided);
  EXPECT_EQ(text_at(t, "SELECT decided_by_device FROM pending_delete_reviews"), me);
  // The row must point at the decision, n + 1, and not at the deletion that follows it.
  EXPECT_EQ(text_at(t, "SELECT decision_tracking_id FROM pending_delete_reviews"),
            text_at(t, "SELECT tracking_id " + own + std::to_string(n + 1)));
  // The counter in memory has to move along with the log, since the next operation takes its
  // number from there.
  EXPECT_EQ(t.vault().last_seq, static_cast<std::uint64_t>(n + 2));

  EXPECT_EQ(
      text_at(t,
              "SELECT purpose FROM agent_audit_log WHERE action = 'delete_review_approve' AND "
              "entry_id = '" +
                  entry.to_string() + "'"),
      std::string("source_device=") + kSourceDevice + ";source_seq=7;source_tracking=" + kSourceTracking);

  // Resolving twice is refused.
  EXPECT_EQ(text_of(resolve_delete_review(t.vault(), id(kReviewId), true)),
            std::string("invalid header: review ") + kReviewId + " is already resolved");
}

TEST(DeleteReviews, RejectWritesOnlyTheDecisionAndKeepsTheEntry) {
  TestVault t;
  const Uuid entry = t.add({{"title", "bank"}});
  add_review(t, kReviewId, entry.to_string(), kSourceTracking, 5);
  const std::int64_t n = static_cast<std::int64_t>(t.vault().last_seq);

  ASSERT_EQ(text_of(resolve_delete_review(t.vault(), id(kReviewId), false)), "ok");
  // A highest number of n + 1 shows that no Delete operation followed the decision.
  EXPECT_EQ(t.scalar("SELECT MAX(seq) FROM op_log"), n + 1);
  EXPECT_EQ(t.scalar("SELECT op_type FROM op_log WHERE seq = " + std::to_string(n + 1)), 9);
  // The match stops right before the time, whose value comes from the clock.
  EXPECT_NE(text_at(t, "SELECT field_key FROM op_log WHERE seq = " + std::to_string(n + 1))
                .find("\"decision\":\"reject\",\"decided_at_ms\":"),
            std::string::npos);
  EXPECT_EQ(t.scalar("SELECT deleted FROM entries"), 0);
  EXPECT_EQ(text_at(t, "SELECT status FROM pending_delete_reviews"), "rejected");
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM agent_audit_log WHERE action = 'delete_review_reject'"), 1);
}

// There is no parent row 42, and a deferred foreign key is checked at COMMIT. The statements of
// the approval therefore succeed and the commit alone fails, which tests the rollback of finished
// work as well as the counter.
TEST(DeleteReviews, ARefusedCommitKeepsTheCounterAndChangesNothing) {
  TestVault t;
  const Uuid entry = t.add({{"title", "bank"}});
  add_review(t, kReviewId, entry.to_string(), kSourceTracking, 5);
  // COMMIT fails: every review update leaves a deferred foreign key dangling.
  t.exec(
      "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TEMP TRIGGER dangle AFTER UPDATE ON pending_delete_reviews BEGIN INSERT INTO child VALUES "
      "(42); END");
  const std::string before = t.dump();
  const std::uint64_t n = t.vault().last_seq;

  const auto refused = resolve_delete_review(t.vault(), id(kReviewId), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(t.dump(), before);
  EXPECT_EQ(t.vault().last_seq, n);

  // The next decision takes n + 1 and n + 2: the log stays without gaps.
  t.exec("DROP TRIGGER dangle");
  // The old n is used on purpose: had the refused attempt used up its two numbers, this decision
  // would land on n + 3 and the checks below would fail.
  ASSERT_EQ(text_of(resolve_delete_review(t.vault(), id(kReviewId), true)), "ok");
  EXPECT_EQ(t.scalar("SELECT MIN(seq) FROM op_log WHERE op_type = 9"), static_cast<std::int64_t>(n + 1));
  EXPECT_EQ(t.scalar("SELECT MAX(seq) FROM op_log"), static_cast<std::int64_t>(n + 2));
}

TEST(DeleteReviews, RefusedResolutionsChangeNothing) {
  // An empty `want` means that just the start of the error is compared, because its tail is the
  // UUID parser's own message. The idle case is judged by its error kind, not by its text.
  struct Case {
    const char* name;
    const char* status;
    const char* entry_id;
    bool idle;
    std::string want;
  };
  const std::string missing = "0d000000-0000-4000-8000-000000000009";
  const std::vector<Case> cases = {
      {"capitalised status", "Pending", "0e000000-0000-4000-8000-000000000004", false,
       std::string("invalid header: pending review not found: ") + kReviewId},
      {"entry id not a UUID", "pending", "not-a-uuid", false, ""},
      {"idle vault", "pending", "0e000000-0000-4000-8000-000000000004", true, "vault auto-locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vault for each case keeps the advanced idle clock and the planted row of one case
    // out of the next.
    TestVault t;
    add_review(t, kReviewId, c.entry_id, kSourceTracking, 5, c.status);
    const std::string before = t.dump();
    // The extra second puts the vault past the limit, so the case does not depend on how the exact
    // boundary is treated.
    if (c.idle) t.idle.advance(kDefaultInactivityTimeout + std::chrono::seconds(1));
    const auto result = resolve_delete_review(t.vault(), id(kReviewId), true);
    ASSERT_FALSE(result.has_value());
    if (c.want.empty()) {
      EXPECT_EQ(text_of(result).rfind("invalid header: invalid entry_id: ", 0), 0u) << text_of(result);
    } else if (c.idle) {
      EXPECT_EQ(result.error().kind(), VaultError::Kind::AutoLocked);
    } else {
      EXPECT_EQ(text_of(result), c.want);
    }
    EXPECT_EQ(t.dump(), before);
  }
  // With no review row at all, the error is the same one that the capitalised status gave above,
  // here through the reject path.
  TestVault t;
  EXPECT_EQ(text_of(resolve_delete_review(t.vault(), id(missing.c_str()), false)),
            "invalid header: pending review not found: " + missing);
}

TEST(DeleteReviews, ListingHoldsOnlyReadablePendingRowsLatestFirst) {
  TestVault t;
  const std::string entry = "0e000000-0000-4000-8000-000000000004";
  // Rows a4 and a5 get the latest times, 40 and 50. If either slipped past the filters it would
  // sort ahead of a2 and break the size and the first index below.
  add_review(t, "0a000000-0000-4000-8000-0000000000a1", entry, "0c000000-0000-4000-8000-0000000000c1", 10);
  add_review(t, "0a000000-0000-4000-8000-0000000000a2", entry, "0c000000-0000-4000-8000-0000000000c2", 30);
  add_review(t, "0a000000-0000-4000-8000-0000000000a3", entry, "0c000000-0000-4000-8000-0000000000c3", 20,
             "approved");
  add_review(t, "0a000000-0000-4000-8000-0000000000a4", entry, "0c000000-0000-4000-8000-0000000000c4", 40,
             "Pending");
  add_review(t, "0a000000-0000-4000-8000-0000000000a5", "bad", "0c000000-0000-4000-8000-0000000000c5", 50);
  // Damages a1 in ways that must not hide it: the unreadable optional id has to read as absent and
  // the negative time as 0. With -3 it still sorts behind a2, which has 30.
  t.exec(
      "UPDATE pending_delete_reviews SET decided_by_device = 'junk', requested_at = -3 "
      "WHERE review_id LIKE '%a1'");

  const auto listed = load_pending_delete_reviews(t.vault());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].review_id, id("0a000000-0000-4000-8000-0000000000a2"));
  EXPECT_EQ((*listed)[0].requested_at, 30u);
  EXPECT_EQ((*listed)[0].source_seq, 7u);
  EXPECT_EQ((*listed)[1].review_id, id("0a000000-0000-4000-8000-0000000000a1"));
  EXPECT_EQ((*listed)[1].requested_at, 0u);
  EXPECT_FALSE((*listed)[1].decided_by_device.has_value());
}

}  // namespace
}  // namespace kitewharf::vault
