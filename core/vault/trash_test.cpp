/*
 * Checks the trash functions against a TestVault whose wall clock and idle clock are moved by
 * hand, so tombstone ages are exact to the millisecond. Entries are added, removed and left to
 * age, then listed, restored or purged, and the results are compared with the rows, the operation
 * log and the audit log. Failures are forced with temporary SQL triggers, and dumps taken before
 * and after show that nothing changed. The order of calls matters, since a restored entry is no
 * longer a tombstone for a later purge.
 */
#include "core/vault/trash.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/testing/listings_fixture.h"

namespace kitewharf::vault {
namespace {

using testing::TestVault;
using testing::text_of;

// Ages are 64-bit milliseconds: 30 days are 2,592,000,000, which no longer fits a signed 32-bit
// integer.
constexpr std::int64_t kDay = kMsPerDay;
// This text and the next repeat the header's error table word for word, so rewording an error
// there fails the comparisons below.
const std::string kAdvancedText = "entry is in advanced-recovery window (30-60 days); use advanced recovery";
const std::string kExpiredText = "entry tombstone expired and cannot be recovered";

// The `purpose` texts of the audit rows with this action, oldest first.
std::vector<std::string> audit_details(TestVault& t, const std::string& action) {
  std::vector<std::string> details;
  auto stmt = t.db().prepare("SELECT purpose FROM agent_audit_log WHERE action = ?1 ORDER BY rowid");
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(stmt && stmt->bind_text(1, action));
  while (*stmt->step()) details.push_back(stmt->column_text(0));
  return details;
}

// An id that is not listed gives nullopt, so a caller can skip its row checks for ages at which
// the trash shows nothing.
std::optional<TrashRow> listed(const std::vector<TrashRow>& rows, const Uuid& id) {
  for (const auto& row : rows)
    if (row.entry_id == id) return row;
  return std::nullopt;
}

// One tombstone age per row, the boundaries on both sides. Each case deletes three entries at
// the same instant and lets `age` pass: one is restored normally, one in advanced mode, and
// the purge then meets every tombstone that is left.
TEST(Trash, WindowsByTombstoneAge) {
  // What the recovery without advanced mode should answer: success, the hint to use advanced
  // recovery, or the expiry error.
  enum class Restore { Ok, Advanced, Expired };
  struct Case {
    const char* name;
    // Milliseconds added to the common deletion time to get the wall time of the case.
    std::int64_t age;
    bool listed_normal;
    bool listed_advanced;  // advanced_only is set exactly when listed in advanced mode only
    Restore normal;
    bool advanced_ok;
    const char* phase;  // audit mode of a successful restore
    bool purged;        // removed by the purge
    bool candidate;     // counted by the purge as phase 2
  };
  // The purge compares strictly: at exactly 60 days deleted_at equals now - retention, so the row
  // is not removed but still falls in the candidate range, although no recovery accepts it. One
  // millisecond later it is removed and no longer counted.
  const std::vector<Case> cases = {
      {"1 ms", 1, true, true, Restore::Ok, true, "phase1", false, false},
      {"29 days", 29 * kDay, true, true, Restore::Ok, true, "phase1", false, false},
      {"30 days - 1 ms", 30 * kDay - 1, true, true, Restore::Ok, true, "phase1", false, false},
      // Exactly 30 days: advanced only, but a purge candidate only once deleted_at lies strictly
      // before the first cut-off.
      {"30 days", 30 * kDay, false, true, Restore::Advanced, true, "phase2", false, false},
      {"30 days + 1 ms", 30 * kDay + 1, false, true, Restore::Advanced, true, "phase2", false, true},
      {"45 days", 45 * kDay, false, true, Restore::Advanced, true, "phase2", false, true},
      {"60 days - 1 ms", 60 * kDay - 1, false, true, Restore::Advanced, true, "phase2", false, true},
      {"60 days", 60 * kDay, false, false, Restore::Expired, false, "", false, true},
      {"60 days + 1 ms", 60 * kDay + 1, false, false, Restore::Expired, false, "", true, false},
      {"70 days", 70 * kDay, false, false, Restore::Expired, false, "", true, false},
  };
  for (const Case& c : cases) {
    // All cases run through the same assertions, so the name is what tells them apart in a failure
    // message.
    SCOPED_TRACE(c.name);
    // A new vault for each case keeps row counts and audit rows from adding up across ages.
    TestVault t;
    const Uuid normal = t.add({{"title", "normal"}});
    const Uuid advanced = t.add({{"title", "advanced"}});
    const Uuid kept = t.add({{"title", "kept"}});
    t.remove(normal);
    t.remove(advanced);
    t.remove(kept);
    // The clock must stand still during the three removals. With different deletion times, the
    // single age set below would be off by some milliseconds for some entries, which matters at
    // the boundaries.
    ASSERT_EQ(t.scalar("SELECT COUNT(DISTINCT deleted_at) FROM entries"), 1);
    const std::int64_t deleted_at = t.scalar("SELECT deleted_at FROM entries LIMIT 1");
    t.wall.set_ms(deleted_at + c.age);

    // Both lists are taken before the restores, while all three tombstones still exist; hence the
    // sizes are 3 or 0.
    const auto normal_list = list_trash(t.vault(), false).value();
    const auto advanced_list = list_trash(t.vault(), true).value();
    EXPECT_EQ(normal_list.size(), c.listed_normal ? 3u : 0u);
    EXPECT_EQ(advanced_list.size(), c.listed_advanced ? 3u : 0u);
    // Skipped when nothing is listed; the size checks above already catch a list that is wrongly
    // empty.
    if (const auto row = listed(advanced_list, kept)) {
      EXPECT_EQ(row->deleted_at, deleted_at);
      EXPECT_EQ(row->advanced_only, !c.listed_normal);
    }

    const auto by_normal = restore_deleted_entry(t.vault(), normal);
    switch (c.normal) {
      case Restore::Ok:
        EXPECT_EQ(text_of(by_normal), "ok");
        break;
      case Restore::Advanced:
        EXPECT_EQ(text_of(by_normal), text_of(VaultError::invalid_header(kAdvancedText)));
        break;
      case Restore::Expired:
        EXPECT_EQ(text_of(by_normal), text_of(VaultError::invalid_header(kExpiredText)));
        break;
    }
    // Uses its own entry, so the outcome does not depend on whether the normal restore above
    // succeeded.
    const auto by_advanced = recover_deleted_entry_advanced(t.vault(), advanced);
    if (c.advanced_ok) {
      EXPECT_EQ(text_of(by_advanced), "ok");
    } else {
      EXPECT_EQ(text_of(by_advanced), text_of(VaultError::invalid_header(kExpiredText)));
    }

    // A refused restore writes no audit row, and the successful ones appear in call order. At 45
    // days, for example, only "mode=phase2;advanced=true" is expected; at 29 days there are two
    // phase1 rows.
    std::vector<std::string> want_details;
    if (c.normal == Restore::Ok) want_details.push_back(std::string("mode=") + c.phase + ";advanced=false");
    if (c.advanced_ok) want_details.push_back(std::string("mode=") + c.phase + ";advanced=true");
    EXPECT_EQ(audit_details(t, "recover"), want_details);
    // All three entries were tombstones, so the live rows are exactly the successful restores.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM entries WHERE deleted = 0"),
              static_cast<std::int64_t>(want_details.size()));

    // Tombstones the purge will meet: 1 below 30 days, 2 from 30 days to just under 60, and 3 from
    // 60 days on. The entry `kept` is never restored, so this is at least 1.
    const std::uint64_t left = 3 - want_details.size();
    const auto counts = purge_expired_trash(t.vault(), kTrashNormalWindowMs, kTrashAdvancedWindowMs).value();
    EXPECT_EQ(counts.permanent, c.purged ? left : 0u);
    EXPECT_EQ(counts.phase2_candidates, c.candidate ? left : 0u);
    // A purged case has had no successful restore, so left is 3 and the table ends up empty.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM entries"), c.purged ? 3 - static_cast<std::int64_t>(left) : 3);
    EXPECT_EQ(audit_details(t, "purge"),
              std::vector<std::string>{"phase2_candidates=" + std::to_string(counts.phase2_candidates) +
                                       ";permanent=" + std::to_string(counts.permanent)});
  }
}

TEST(Trash, RestoreMakesTheRowLiveWithASignedCreate) {
  TestVault t;
  const Uuid id = t.add({{"title", "t"}, {"password", "secret"}});
  // Sets the favourite flag to a value that a row rebuilt from defaults would not have, so the
  // check below proves the restore keeps it.
  ASSERT_TRUE(flip_favorite(t.vault(), id).has_value());
  const std::string where = " FROM entries WHERE id = '" + id.to_string() + "'";
  const std::int64_t created_at = t.scalar("SELECT created_at" + where);
  // Separates the creation time from the deletion time, so that a restore overwriting created_at
  // would show.
  t.wall.advance_ms(1000);
  t.remove(id);
  t.wall.advance_ms(3 * kDay);
  const std::uint64_t seq_before = t.vault().last_seq;

  ASSERT_TRUE(restore_deleted_entry(t.vault(), id).has_value());
  EXPECT_EQ(t.scalar("SELECT deleted" + where), 0);
  EXPECT_EQ(t.scalar("SELECT deleted_at" + where), -1) << "NULL";
  EXPECT_EQ(t.scalar("SELECT created_at" + where), created_at);
  EXPECT_EQ(t.scalar("SELECT favorite" + where), 1);
  // The row is stamped with the time of the restore, not of the deletion: the start plus 1,000 ms
  // plus three days of 259,200,000 ms.
  EXPECT_EQ(t.scalar("SELECT hlc_wall" + where), testing::kStartMs + 1000 + 3 * kDay);
  EXPECT_EQ(t.vault().last_seq, seq_before + 1);
  // The clock in memory has to move with the row, or the next change could be stamped behind this
  // one.
  EXPECT_EQ(static_cast<std::int64_t>(t.vault().clock.wall_time), t.scalar("SELECT hlc_wall" + where));

  // The newest operation is a Create of this entry carrying the row's blob byte for byte.
  auto op = t.db().prepare(
      "SELECT op_type, entry_id, field_key, encrypted_delta, seq, hlc_wall, hlc_logical FROM op_log "
      "ORDER BY seq DESC LIMIT 1");
  ASSERT_TRUE(op && *op->step());
  auto row = t.db().prepare("SELECT encrypted_blob, hlc_logical" + where);
  ASSERT_TRUE(row && *row->step());
  // Type 0 is how a Create is stored in the log.
  EXPECT_EQ(op->column_int64(0), 0);
  EXPECT_EQ(op->column_text(1), id.to_string());
  EXPECT_TRUE(op->column_is_null(2));
  EXPECT_EQ(op->column_blob(3), row->column_blob(0));
  EXPECT_EQ(static_cast<std::uint64_t>(op->column_int64(4)), seq_before + 1);
  EXPECT_EQ(op->column_int64(5), t.scalar("SELECT hlc_wall" + where));
  EXPECT_EQ(op->column_int64(6), row->column_int64(1));

  // Reading the entry the ordinary way shows that the kept blob still opens and decodes with both
  // of its fields.
  const auto content = get_entry_content(t.vault(), id).value();
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->fields.size(), 2u);
}

TEST(Trash, RestoreRefusals) {
  TestVault t;
  const Uuid live = t.add({{"title", "live"}});
  const Uuid purged = t.add({{"title", "purged"}});
  t.remove(purged);
  // Empties the blob by hand but leaves deleted = 1. The tombstone is fresh, so its age cannot be
  // the reason for the refusal.
  t.exec("UPDATE entries SET encrypted_blob = x'' WHERE id = '" + purged.to_string() + "'");
  const Uuid missing = Uuid::random_v4(os_random());
  const std::string before = t.dump();

  struct Case {
    const char* name;
    Uuid id;
    VaultError want;
  };
  for (const Case& c :
       {Case{"live", live, VaultError::invalid_header("entry is not deleted")},
        Case{"purged", purged, VaultError::invalid_header("entry data has been purged, cannot recover")},
        Case{"missing", missing, VaultError::entry_not_found(missing)}}) {
    SCOPED_TRACE(c.name);
    // These refusals do not depend on the mode, so both modes must give the same error.
    for (const bool advanced : {false, true}) {
      const auto restored = restore_from_trash(t.vault(), c.id, advanced);
      ASSERT_FALSE(restored.has_value());
      EXPECT_EQ(text_of(restored), text_of(c.want));
    }
  }
  // One comparison covers all six refused calls, since the dump was taken after the setup and
  // before the first of them.
  EXPECT_EQ(t.dump(), before);
  EXPECT_TRUE(list_trash(t.vault(), true).value().empty()) << "an emptied blob is never listed";

  // The gate: nothing changes once the vault has been idle too long.
  const Uuid id = t.add({{"title", "x"}});
  t.remove(id);
  const std::string idle_before = t.dump();
  // The extra second is needed because the gate locks only when the idle time exceeds the timeout;
  // at exactly the timeout it still passes.
  t.idle.advance(kDefaultInactivityTimeout + std::chrono::seconds(1));
  EXPECT_EQ(text_of(restore_deleted_entry(t.vault(), id)), text_of(VaultError::auto_locked()));
  EXPECT_EQ(t.dump(), idle_before);
}

TEST(Trash, FailedRestoreChangesNothingAndLeavesNoGap) {
  TestVault t;
  const Uuid id = t.add({{"title", "x"}});
  t.remove(id);
  const std::uint64_t seq = t.vault().last_seq;
  const std::string before = t.dump();

  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
  // unchanged dump below depends on the restore rolling back itself.
  t.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON entries BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto restored = restore_deleted_entry(t.vault(), id);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(t.dump(), before) << "no row change, no operation, no audit row";
  // The counter lives in memory, out of reach of the database rollback, so it is checked
  // separately.
  EXPECT_EQ(t.vault().last_seq, seq);

  t.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(restore_deleted_entry(t.vault(), id).has_value());
  EXPECT_EQ(t.scalar("SELECT MAX(seq) FROM op_log"), static_cast<std::int64_t>(seq + 1));
  // With numbering from 1, equal count and maximum mean that the failed attempt left no hole in
  // the sequence.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM op_log"), t.scalar("SELECT MAX(seq) FROM op_log"));
}

TEST(Trash, ListingIsNewestFirstAndNeedsNoActivity) {
  TestVault t;
  const Uuid first = t.add({{"title", "1"}});
  const Uuid second = t.add({{"title", "2"}});
  t.remove(first);
  // Gives the two deletions different times; with equal ones the expected order would not be
  // determined.
  t.wall.advance_ms(1000);
  t.remove(second);
  // A hand-made tombstone without a positive deletion time is never listed.
  t.exec("UPDATE entries SET deleted = 1, deleted_at = 0 WHERE id = '" + t.add({{"title", "3"}}).to_string() +
         "'");
  t.idle.advance(kDefaultInactivityTimeout * 2);  // listing and purging are not gated
  const auto rows = list_trash(t.vault(), false).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].entry_id, second);
  EXPECT_EQ(rows[1].entry_id, first);
  EXPECT_FALSE(rows[0].advanced_only);
  EXPECT_TRUE(purge_expired_trash(t.vault(), kTrashNormalWindowMs, kTrashAdvancedWindowMs).has_value());

  // A tombstone with a NULL deletion time fails the listing, and the purge never removes it.
  t.exec("UPDATE entries SET deleted_at = NULL WHERE id = '" + first.to_string() + "'");
  EXPECT_EQ(list_trash(t.vault(), true).error().kind(), VaultError::Kind::Database);
  // Takes `second` far past the retention period, so it is the one row the purge removes.
  t.wall.advance_ms(365 * kDay);
  EXPECT_EQ(purge_expired_trash(t.vault(), kTrashNormalWindowMs, kTrashAdvancedWindowMs).value().permanent,
            1u);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM entries"), 2) << "deleted_at NULL and 0 stay";
}

TEST(Trash, PurgeCountsAndRollback) {
  TestVault t;
  // Empty trash: {0, 0}, and still an audit row.
  auto counts = purge_expired_trash(t.vault(), kTrashNormalWindowMs, kTrashAdvancedWindowMs).value();
  EXPECT_EQ(counts.permanent, 0u);
  EXPECT_EQ(counts.phase2_candidates, 0u);
  EXPECT_EQ(audit_details(t, "purge"), std::vector<std::string>{"phase2_candidates=0;permanent=0"});

  // Tombstones aged 70, 40 and 10 days: one removed, one candidate.
  for (int i = 0; i < 3; ++i) t.remove(t.add({{"title", "x"}}));
  // The ages come from two steps: the rows are moved back by 60, 30 and 0 days, then the clock
  // advances 10 days. The vault is new, so rowids 1 and 2 are the first two entries added.
  t.exec("UPDATE entries SET deleted_at = deleted_at - 60 * 86400000 WHERE rowid = 1");
  t.exec("UPDATE entries SET deleted_at = deleted_at - 30 * 86400000 WHERE rowid = 2");
  t.wall.advance_ms(10 * kDay);

  // The trigger fires only when a row is actually deleted, so the 70-day tombstone must exist
  // before this purge runs.
  t.exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON entries BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = t.dump();
  const auto refused = purge_expired_trash(t.vault(), kTrashNormalWindowMs, kTrashAdvancedWindowMs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::Database);
  EXPECT_EQ(t.dump(), before) << "no row removed, no audit row";
  t.exec("DROP TRIGGER refuse");

  const std::int64_t ops = t.scalar("SELECT COUNT(*) FROM op_log");
  counts = purge_expired_trash(t.vault(), kTrashNormalWindowMs, kTrashAdvancedWindowMs).value();
  EXPECT_EQ(counts.permanent, 1u);
  EXPECT_EQ(counts.phase2_candidates, 1u);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM entries"), 2);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM op_log"), ops) << "the purge signs nothing and keeps the log";
  // The last row is the one to look at: the purge of the empty trash wrote an earlier one, and the
  // refused purge wrote none.
  EXPECT_EQ(audit_details(t, "purge").back(), "phase2_candidates=1;permanent=1");
}

}  // namespace
}  // namespace kitewharf::vault
