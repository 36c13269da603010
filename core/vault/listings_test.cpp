/*
 * Checks the listings against real vaults whose two clocks are moved by hand: `wall` supplies the
 * stored times, and `idle` drives the inactivity gate. Entries are added through the fixture, the
 * function under test is called, and the outcome is read back through its result or by raw SQL.
 * Raw SQL also sets up states that the tested calls do not produce, such as a NULL mark, a damaged
 * blob or an operation from another device.
 */
#include "core/vault/listings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/vault/entries.h"
#include "core/vault/testing/listings_fixture.h"
#include "core/vault/trash.h"

namespace kitewharf::vault {
namespace {

using testing::TestVault;
using testing::text_of;
using Ids = std::vector<Uuid>;

// These helpers unwrap the result, so they fit only calls that are expected to succeed. Failures
// are tested on the functions directly.
Ids live(Vault& v) { return list_live_entry_ids(v).value(); }
Ids favourites(Vault& v) { return list_favorite_entry_ids(v).value(); }
Ids recent(Vault& v, std::uint64_t limit = 100) { return list_recent_entry_ids(v, limit).value(); }

TEST(EntryListings, NewVaultListsNothing) {
  TestVault t;
  EXPECT_TRUE(live(t.vault()).empty());
  EXPECT_TRUE(favourites(t.vault()).empty());
  EXPECT_TRUE(recent(t.vault()).empty());
  // Adding an entry does not count as using it: `last_accessed` stays NULL until
  // touch_entry_accessed runs.
  t.add({{"title", "a"}});
  EXPECT_TRUE(recent(t.vault()).empty()) << "no access recorded yet";
}

TEST(EntryListings, OrdersAndLimits) {
  TestVault t;
  const Uuid a = t.add({{"title", "a"}});
  // Gives each entry its own `created_at`. With equal times the query would not fix the order.
  t.wall.advance_ms(1000);
  const Uuid b = t.add({{"title", "b"}});
  t.wall.advance_ms(1000);
  const Uuid c = t.add({{"title", "c"}});
  EXPECT_EQ(live(t.vault()), (Ids{c, b, a})) << "newest creation first";

  // Accesses in the order b, a, c (a second access of b moves it to the front again).
  for (const Uuid& id : {b, a, c, b}) {
    // The clock already stands at start + 2000, so the accesses land at 3000 (b), 4000 (a), 5000
    // (c) and 6000 (b). The last one overwrites b's first, which leaves the order b, c, a.
    t.wall.advance_ms(1000);
    ASSERT_TRUE(touch_entry_accessed(t.vault(), id).has_value());
  }
  EXPECT_EQ(recent(t.vault()), (Ids{b, c, a}));
  EXPECT_EQ(recent(t.vault(), 2), (Ids{b, c}));
  EXPECT_TRUE(recent(t.vault(), 0).empty());
  EXPECT_EQ(recent(t.vault(), UINT64_MAX), (Ids{b, c, a})) << "a limit past the signed range lists all";
  EXPECT_EQ(t.scalar("SELECT last_accessed FROM entries WHERE id = '" + b.to_string() + "'"),
            testing::kStartMs + 6000);
}

TEST(EntryListings, FavouritesFlipAndFollowTheRowStamp) {
  TestVault t;
  const Uuid a = t.add({{"title", "a"}});
  t.wall.advance_ms(1000);
  const Uuid b = t.add({{"title", "b"}});

  EXPECT_EQ(flip_favorite(t.vault(), a).value(), true);
  EXPECT_EQ(flip_favorite(t.vault(), b).value(), true);
  // The order of the flips plays no part. b leads because it was added 1000 ms after a, and
  // flipping leaves `hlc_wall` alone.
  EXPECT_EQ(favourites(t.vault()), (Ids{b, a})) << "latest stamp first";

  // Editing a moves it to the front: its stamp is now the newest.
  t.wall.advance_ms(1000);
  const FieldInput change{"title", "a2"};
  // The braces form a span from a pointer and a count, here a single changed field.
  ASSERT_TRUE(edit_entry(t.vault(), a, {&change, 1}).has_value());
  EXPECT_EQ(favourites(t.vault()), (Ids{a, b}));

  EXPECT_EQ(flip_favorite(t.vault(), a).value(), false);
  // Clearing the mark writes 0 and not NULL, so the NULL case has to be set up by hand below.
  EXPECT_EQ(t.scalar("SELECT favorite FROM entries WHERE id = '" + a.to_string() + "'"), 0);
  EXPECT_EQ(favourites(t.vault()), (Ids{b}));

  // A NULL mark reads as "not a favourite".
  t.exec("UPDATE entries SET favorite = NULL WHERE id = '" + a.to_string() + "'");
  EXPECT_EQ(flip_favorite(t.vault(), a).value(), true);
}

TEST(EntryListings, FlipFavouriteNeedsALiveEntry) {
  TestVault t;
  const Uuid gone = t.add({{"title", "gone"}});
  t.remove(gone);
  // Covers the second way to have no live row: `gone` still has a tombstone, while this id has no
  // row at all.
  const Uuid never = Uuid::random_v4(os_random());
  for (const Uuid& id : {gone, never}) {
    const auto flipped = flip_favorite(t.vault(), id);
    ASSERT_FALSE(flipped.has_value());
    // Comparing the whole text also checks that the error names the requested id.
    EXPECT_EQ(text_of(flipped), text_of(VaultError::entry_not_found(id)));
  }
  // The failed flip must not have reached the tombstone's mark.
  EXPECT_EQ(t.scalar("SELECT favorite FROM entries WHERE id = '" + gone.to_string() + "'"), 0);
}

TEST(EntryListings, TombstoneLeavesAllListsAndRestoreBringsMarksBack) {
  TestVault t;
  const Uuid a = t.add({{"title", "a"}});
  ASSERT_TRUE(flip_favorite(t.vault(), a).has_value());
  ASSERT_TRUE(touch_entry_accessed(t.vault(), a).has_value());
  // The vault holds a single entry, so the query needs no WHERE.
  const std::int64_t accessed = t.scalar("SELECT last_accessed FROM entries");

  t.remove(a);
  EXPECT_TRUE(live(t.vault()).empty());
  EXPECT_TRUE(favourites(t.vault()).empty());
  EXPECT_TRUE(recent(t.vault()).empty());

  // Touching a tombstone updates it like a live entry (and still lists nothing).
  t.wall.advance_ms(5000);
  ASSERT_TRUE(touch_entry_accessed(t.vault(), a).has_value());
  EXPECT_EQ(t.scalar("SELECT last_accessed FROM entries"), accessed + 5000);
  EXPECT_TRUE(recent(t.vault()).empty());

  ASSERT_TRUE(restore_deleted_entry(t.vault(), a).has_value());
  EXPECT_EQ(live(t.vault()), (Ids{a}));
  EXPECT_EQ(favourites(t.vault()), (Ids{a}));
  EXPECT_EQ(recent(t.vault()), (Ids{a}));
}

TEST(EntryListings, TouchOfAnUnknownIdChangesNothing) {
  TestVault t;
  t.add({{"title", "a"}});
  // An UPDATE that matches no row still succeeds, so the status alone cannot show that nothing was
  // written. Comparing dumps does.
  const std::string before = t.dump();
  ASSERT_TRUE(touch_entry_accessed(t.vault(), Uuid::random_v4(os_random())).has_value());
  EXPECT_EQ(t.dump(), before);
}

// Which calls pass the inactivity gate, and which refresh the activity time.
TEST(EntryListings, InactivityGate) {
  struct Case {
    const char* name;
    // When set, the call must fail once the timeout has passed; otherwise it must succeed even
    // then.
    bool gated;
    // Compared only for the ungated calls, since the loop moves on before that check for gated
    // ones.
    bool refreshes;                                 // sets the activity time itself (gate or not)
    std::function<bool(Vault&, const Uuid&)> call;  // true when the call succeeded
  };
  const std::vector<Case> cases = {
      {"list_live_entry_ids", true, true,
       [](Vault& v, const Uuid&) { return list_live_entry_ids(v).has_value(); }},
      {"export_entries_csv", true, true,
       [](Vault& v, const Uuid&) {
         return export_entries_csv(v, import::ImportFormat::GenericCsv).has_value();
       }},
      {"list_password_ages", true, true,
       [](Vault& v, const Uuid&) { return list_password_ages(v, 0).has_value(); }},
      {"touch_entry_accessed", false, true,
       [](Vault& v, const Uuid& id) { return touch_entry_accessed(v, id).has_value(); }},
      {"list_favorite_entry_ids", false, false,
       [](Vault& v, const Uuid&) { return list_favorite_entry_ids(v).has_value(); }},
      {"list_recent_entry_ids", false, false,
       [](Vault& v, const Uuid&) { return list_recent_entry_ids(v, 5).has_value(); }},
      {"flip_favorite", false, false,
       [](Vault& v, const Uuid& id) { return flip_favorite(v, id).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vault for each case, so that a lock caused by one call cannot affect the next.
    TestVault t;
    const Uuid id = t.add({{"title", "a"}, {"password", "pw"}});
    // One nanosecond past the timeout is the smallest step that must lock. The check after the
    // loop covers the other side of the boundary.
    t.idle.advance(kDefaultInactivityTimeout + std::chrono::nanoseconds(1));
    // Taken after the clock has moved but before the call, so a refresh shows up as a different
    // value.
    const auto idle_since = t.vault().last_activity;
    EXPECT_EQ(c.call(t.vault(), id), !c.gated);
    if (c.gated) {
      // A further gated call reports the lock by its text, which ties the failure above to the
      // gate and not to some other error.
      EXPECT_EQ(text_of(list_live_entry_ids(t.vault())), text_of(VaultError::auto_locked()));
      continue;
    }
    EXPECT_EQ(t.vault().last_activity != idle_since, c.refreshes);
  }
  // Exactly the timeout still passes.
  TestVault t;
  t.idle.advance(kDefaultInactivityTimeout);
  EXPECT_TRUE(list_live_entry_ids(t.vault()).has_value());
}

TEST(EntryExport, EmptyVaultIsTheHeaderAlone) {
  TestVault t;
  EXPECT_EQ(export_entries_csv(t.vault(), import::ImportFormat::GenericCsv).value(),
            "title,username,password,url,notes,totp,category,tags\n");
}

TEST(EntryExport, RowsNewestFirstWithTheEightFieldsOnly) {
  TestVault t;
  // The comma forces quotes around the password, and "colour" is dropped because it is not an
  // exported field.
  t.add({{"title", "Mail"}, {"password", "p,w"}, {"colour", "red"}, {"totp_secret", "JBSWY3DP"}});
  t.wall.advance_ms(1000);
  // Yields no line at all, not even one of empty cells.
  t.add({{"colour", "only an unexported field"}});
  t.wall.advance_ms(1000);
  // The fields are given out of column order on purpose to the check: the output still follows the
  // heading. Absent ones become empty cells, the line break forces quotes, and the leading space
  // in " me" is kept without them.
  t.add({{"notes", "two\nlines"}, {"tags", "a;b"}, {"url", "https://example.test"}, {"username", " me"}});
  EXPECT_EQ(export_entries_csv(t.vault(), import::ImportFormat::GenericCsv).value(),
            "title,username,password,url,notes,totp,category,tags\n"
            ", me,,https://example.test,\"two\nlines\",,,a;b\n"
            "Mail,,\"p,w\",,,JBSWY3DP,,\n");
}

TEST(EntryExport, ImportOnlyLayoutsAreRefusedAfterReading) {
  struct Case {
    import::ImportFormat format;
    const char* text;
  };
  for (const Case& c : {Case{import::ImportFormat::BitwardenCsv, "format BitwardenCsv is import-only"},
                        Case{import::ImportFormat::KeepassCsv, "format KeepassCsv is import-only"},
                        Case{import::ImportFormat::OnepasswordCsv, "format OnepasswordCsv is import-only"}}) {
    SCOPED_TRACE(c.text);
    TestVault t;
    t.add({{"title", "a"}});
    const auto exported = export_entries_csv(t.vault(), c.format);
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(text_of(exported), text_of(VaultError::serialization(c.text)));
  }
  // The entries are read before the layout is checked: a damaged blob wins over the refusal.
  TestVault t;
  t.add({{"title", "a"}});
  // Leaves four bytes that cannot be read back as the entry's content.
  t.exec("UPDATE entries SET encrypted_blob = x'00112233'");
  const auto exported = export_entries_csv(t.vault(), import::ImportFormat::BitwardenCsv);
  ASSERT_FALSE(exported.has_value());
  // A refused layout would be Serialization, so any other kind shows that the read failed first.
  EXPECT_NE(exported.error().kind(), VaultError::Kind::Serialization);
}

TEST(PasswordAges, CountFromTheLastPasswordChange) {
  TestVault t;
  const Uuid old_pw = t.add({{"title", "old"}, {"password", "x"}});
  const Uuid note = t.add({{"title", "note"}, {"notes", "no password"}});
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this title cannot be shown. The empty
  // password still counts as one.
  const Uuid bad_title = t.add({{"title", "\xff\xfe"}, {"password", ""}});
  // The odd 5 ms check that a partial day is rounded down.
  t.wall.advance_ms(10 * kMsPerDay + 5);
  const Uuid edited = t.add({{"title", "edited"}, {"password", "y"}});
  t.wall.advance_ms(5 * kMsPerDay);
  const FieldInput change{"password", "z"};
  ASSERT_TRUE(edit_entry(t.vault(), edited, {&change, 1}).has_value());
  // Another device changed old_pw's password 12 days after the start.
  t.exec(
      "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
      "encrypted_delta, signature) VALUES ('99999999-9999-4999-8999-999999999999', 1, "
      "'88888888-8888-4888-8888-888888888888', " +
      std::to_string(testing::kStartMs + 12 * kMsPerDay) + ", 0, 1, '" + old_pw.to_string() +
      "', 'password', x'', zeroblob(64))");
  // The ages become 17 days + 5 ms for bad_title, 5 days + 5 ms for old_pw and exactly 2 days for
  // `edited`, whose change came at start + 15 days + 5 ms.
  t.wall.advance_ms(2 * kMsPerDay);  // now = start + 17 days + 5 ms

  // A minimum of 0 days filters nothing by age, so only the missing password keeps the note out.
  const auto all = list_password_ages(t.vault(), 0).value();
  ASSERT_EQ(all.size(), 3u) << "the note has no password";
  // Oldest change first: bad_title (start), old_pw (start + 12 d), edited (start + 15 d).
  EXPECT_EQ(all[0].entry_id, bad_title);
  EXPECT_EQ(all[0].title, "(untitled)");
  EXPECT_EQ(all[0].age_days, 17u);
  EXPECT_EQ(all[1].entry_id, old_pw);
  EXPECT_EQ(all[1].title, "old");
  EXPECT_EQ(all[1].age_days, 5u);
  EXPECT_EQ(all[2].entry_id, edited);
  EXPECT_EQ(all[2].age_days, 2u);
  (void)note;

  const auto stale = list_password_ages(t.vault(), 5).value();
  // Five days admit bad_title (17) and old_pw (5 days + 5 ms) but not `edited` (2).
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[1].entry_id, old_pw);
  // The oldest change is 17 days back, so 18 matches nothing. UINT64_MAX takes the path for
  // thresholds too large to express in milliseconds.
  EXPECT_TRUE(list_password_ages(t.vault(), 18).value().empty());
  EXPECT_TRUE(list_password_ages(t.vault(), UINT64_MAX).value().empty());
}

TEST(PasswordAges, NewEntryIsZeroDaysAndFutureChangesCountAsNow) {
  TestVault t;
  const Uuid id = t.add({{"title", ""}, {"password", "x"}});
  auto rows = list_password_ages(t.vault(), 0).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "") << "an empty title stays empty";
  EXPECT_EQ(rows[0].age_days, 0u);
  // The creation time now lies three days ahead. Without the clamp to 0 the age would be negative,
  // fall below even a threshold of 0 and drop the entry from the list.
  t.wall.set_ms(testing::kStartMs - 3 * kMsPerDay);  // the clock went back
  rows = list_password_ages(t.vault(), 0).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entry_id, id);
  EXPECT_EQ(rows[0].age_days, 0u);
}

TEST(PasswordAges, AnIdThatIsNotAUuidFailsTheList) {
  TestVault t;
  t.add({{"title", "a"}, {"password", "x"}});
  // The id is parsed before the entry is read, so the listing stops at this row with the parse
  // error.
  t.exec("UPDATE entries SET id = 'not-a-uuid'");
  const auto rows = list_password_ages(t.vault(), 0);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), VaultError::Kind::Serialization);
}

}  // namespace
}  // namespace kitewharf::vault
